#!/usr/bin/env bash
# Takes the README's screenshots: the desktop front end under a virtual display, against the fake
# platform with two accounts, two plug-ins (one enabled) and the fixture's events.
#   scripts/screenshots.sh            writes docs/screenshot-*.png
#   BUILD_DIR=… scripts/screenshots.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
out="$here/docs"
"$here/scripts/deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target ruda ruda-sim gui_screenshots echo probe -j2 >&2

run="$(mktemp -d -t ruda_shots_XXXXXX)"
platform_out="$run.platform"
platform_pid=""
cleanup() {
  if [ -n "$platform_pid" ]; then kill "$platform_pid" 2>/dev/null || true; fi
  rm -rf "$run" "$platform_out"
}
trap cleanup EXIT

"$build/src/app/ruda-sim" --port 0 \
  --app 102000001:secret-one --app 102000002:secret-two \
  --script "$here/tests/fake_platform/frames.jsonl" >"$platform_out" &
platform_pid=$!
base=""
for _ in $(seq 100); do
  base="$(sed -n 's/^listening //p' "$platform_out")"
  [ -n "$base" ] && break
  sleep 0.1
done
[ -n "$base" ] || { echo "screenshots: the fake platform did not start" >&2; exit 1; }

ruda=("$build/src/app/ruda" --dir "$run")
"${ruda[@]}" setting set token "${base}app/getAppAccessToken" --section endpoints
"${ruda[@]}" setting set openapi "$base" --section endpoints
"${ruda[@]}" setting set 自动登录 开启
"${ruda[@]}" account add --appid 102000001 --secret secret-one --domain public
"${ruda[@]}" account add --appid 102000002 --secret secret-two --domain private
mkdir -p "$run/plugin"
cp "$build/sdk/echo.so" "$build/sdk/probe.so" "$run/plugin/"
"${ruda[@]}" plugin add echo.so >/dev/null
"${ruda[@]}" plugin add probe.so >/dev/null
"${ruda[@]}" plugin enable echo >/dev/null

mkdir -p "$out"
xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/tests/gui/gui_screenshots" --dir "$run" --out "$out"
ls "$out"/screenshot-*.png
