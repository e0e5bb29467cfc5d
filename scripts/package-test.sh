#!/usr/bin/env bash
# Installs the packages of dist/ (scripts/package.sh) into a clean Debian 12 root and tries them
# there: apt must pull only runtime packages for ruda (no -dev, no compiler, no Qt), then
# `ruda --version`, ruda-sim, a headless host against it, `ruda status --json` and a stop.
#   scripts/package-test.sh       DEBIAN_MIRROR=URL sets the mirror (default deb.debian.org)
# The root made by debootstrap is kept as a tarball under build/package-test/ and unpacked anew
# for every run. Needs root (chroot, mounting /proc).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
./scripts/deps.sh --packaging

dist="$here/dist"
work="$here/build/package-test"
cache="$work/bookworm-minbase.tar"
root="$work/root"
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
shopt -s nullglob
debs=("$dist"/ruda_*.deb "$dist"/ruda-desktop_*.deb "$dist"/ruda-dev_*.deb)
if ((${#debs[@]} != 3)); then
  echo "package-test: dist/ must hold the ruda, ruda-desktop and ruda-dev packages; run scripts/package.sh" >&2
  exit 1
fi

start=$(date +%s)
mkdir -p "$work"
if [ ! -f "$cache" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror"
  tar -C "$root" -cf "$cache.part" . && mv "$cache.part" "$cache"
fi

cleanup() {
  umount "$root/proc" 2>/dev/null || true
}
trap cleanup EXIT
cleanup
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$cache"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
# The packages as the root sees them: ruda, ruda-desktop, ruda-dev.
inside=()
for deb in "${debs[@]}"; do inside+=("/tmp/debs/$(basename "$deb")"); done

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
fail() { echo "package-test: $*" >&2; exit 1; }

in_root apt-get update -qq
# What ruda alone brings: nothing to build with and no Qt.
pulled="$(in_root apt-get install -s --no-install-recommends "${inside[0]}" | awk '/^Inst /{print $2}')"
grep -qx ruda <<<"$pulled" || fail "apt would not install ${inside[0]}"
echo "package-test: ruda pulls: $(echo $pulled)"
unwanted="$(grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang|binutils)|^libqt|^qt6' <<<"$pulled" || true)"
[ -z "$unwanted" ] || fail "installing ruda pulls $(echo $unwanted)"
in_root apt-get install -y -qq --no-install-recommends "${inside[0]}" >/dev/null
in_root apt-get install -y -qq --no-install-recommends "${inside[@]:1}" >/dev/null

in_root ruda --version | grep -q '^ruda ' || fail "ruda --version"
# The program isolated plug-ins run in, beside ruda; started by hand it says what it is for.
in_root test -x /usr/bin/ruda-plugin || fail "no /usr/bin/ruda-plugin beside ruda"
by_hand="$(in_root ruda-plugin 2>&1 || true)"
grep -q 'isolated plug-in' <<<"$by_hand" || fail "ruda-plugin started by hand: $by_hand"
# The service's system user, made when ruda was configured, and its unit.
in_root getent passwd ruda >/dev/null || fail "no system user ruda after installing"
in_root test -f /usr/lib/systemd/system/ruda.service || fail "no ruda.service installed"
# Without --headless, ruda hands over to the installed ruda-desktop, which finds no display here.
window="$(in_root sh -c 'mkdir -p /tmp/window && ruda --dir /tmp/window 2>&1' || true)"
grep -q 'display' <<<"$window" || fail "ruda without --headless did not reach ruda-desktop: $window"
# The host against the simulator, in a run directory of its own.
in_root sh -ec '
  mkdir -p /tmp/run && cd /tmp/run
  ruda-sim --port 0 --app 102000001:package-test > sim.log 2>&1 &
  sim=$!
  for i in $(seq 50); do grep -q "^listening " sim.log && break; sleep 0.1; done
  base=$(sed -n "s/^listening //p" sim.log)
  [ -n "$base" ] || { cat sim.log; echo "ruda-sim did not start" >&2; exit 1; }
  ruda setting set openapi "$base" --section endpoints --dir .
  ruda setting set token "${base}app/getAppAccessToken" --section endpoints --dir .
  ruda setting set 自动登录 开启 --dir .
  printf "%s\n" package-test | ruda account add --appid 102000001 --secret - --dir .
  ruda --headless --dir . > host.log 2>&1 &
  host=$!
  online=no
  for i in $(seq 100); do
    if ruda status --json --dir . 2>/dev/null | grep -q "\"online\":true"; then online=yes; break; fi
    sleep 0.1
  done
  ruda status --json --dir .
  kill -TERM $host
  wait $host && stopped=0 || stopped=$?
  kill -TERM $sim; wait $sim || true
  if [ $online != yes ]; then cat host.log; echo "the account did not come online" >&2; exit 1; fi
  if [ $stopped != 0 ]; then cat host.log; echo "the host stopped with status $stopped" >&2; exit 1; fi
' || fail "the host against ruda-sim"
echo "package-test: passed in $(($(date +%s) - start)) s"
