#!/usr/bin/env bash
# Installs what is missing, builds ruda with its tests, and runs every test.
#   ./test.sh            build in build/ and run all tests
#   BUILD_DIR=… ./test.sh
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUDA_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
# The desktop tests need a display; run everything under a virtual one when none is set.
runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then runner=(xvfb-run -a); fi
"${runner[@]}" ctest --output-on-failure -j"$(nproc)" --timeout 300
