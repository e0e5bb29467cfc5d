#!/usr/bin/env bash
# Installs the Debian packages that building and testing ruda need. Safe to run again:
# it asks apt only for what is missing and runs `apt-get update` at most once.
#   scripts/deps.sh              what the build and the tests need
#   scripts/deps.sh --packaging  that, and what scripts/package.sh and package-test.sh need
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libcurl4-openssl-dev libssl-dev openssl ca-certificates
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev libqrencode-dev
  libhiredis-dev redis-server
  libsqlite3-dev
  clang libclang-rt-14-dev
  xvfb xauth fonts-wqy-microhei
  ffmpeg
)
# Building and checking the Debian packages.
packaging=(debhelper dpkg-dev fakeroot lintian debootstrap)
if [ "${1:-}" = "--packaging" ]; then packages+=("${packaging[@]}"); fi

# The end-to-end OneBot tests run a client from npm (scripts/onebot-clients.sh); a Node.js
# installed some other way is left as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
