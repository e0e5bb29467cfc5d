#!/usr/bin/env bash
# Installs the OneBot v11 client the end-to-end tests use (Koishi with its OneBot adapter, from
# npm) into a cached folder of the build tree. Never at run time of ruda itself.
#   scripts/onebot-clients.sh DEST
# Done once: DEST/ready marks a complete install. When npm or the registry cannot be reached the
# script says so and ends with status 0, so the tests that need the client skip with that reason.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "${1:?usage: onebot-clients.sh DEST}"
dest="$(cd "$1" && pwd)"
source_dir="$here/tests/integration/onebot_client"
if [ -f "$dest/ready" ] && cmp -s "$source_dir/package.json" "$dest/package.json"; then
  exit 0
fi
rm -f "$dest/ready"
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "onebot-clients: node and npm are not installed (scripts/deps.sh installs them)" \
    | tee "$dest/unavailable"
  exit 0
fi
cp "$source_dir/package.json" "$dest/package.json"
if (cd "$dest" && timeout 600 npm install --no-audit --no-fund --loglevel=error \
      --fetch-retries=1 --fetch-timeout=30000 \
      >"$dest/npm.log" 2>&1); then
  rm -f "$dest/unavailable"
  touch "$dest/ready"
else
  echo "onebot-clients: npm install failed (is the registry reachable?), see $dest/npm.log" \
    | tee "$dest/unavailable"
fi
exit 0
