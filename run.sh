#!/usr/bin/env bash
# Builds ruda if needed, then starts it with the arguments given, e.g.
#   ./run.sh --headless --dir /srv/ruda
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh"
build="${BUILD_DIR:-$here/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target ruda -j"$(nproc)" >&2
exec "$build/src/app/ruda" "$@"
