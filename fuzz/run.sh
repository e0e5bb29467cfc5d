#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on a copy of its seed corpus (the tree
# is never written), one job each; any crash, leak, time-out or failed start fails the run.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-30}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
passed=0
for binary in "$build"/fuzz/fuzz_*; do
  [ -x "$binary" ] || continue
  name="${binary##*/fuzz_}"
  seeds="$here/corpus/$name"
  if [ ! -d "$seeds" ]; then
    echo "fuzz target $name has no seed corpus in fuzz/corpus/$name" >&2
    failed+=("$name")
    continue
  fi
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp -r "$seeds/." "$work/$name/corpus/"
  echo "fuzzing $name for ${seconds}s"
  # Each target makes its temporary files under TMPDIR, removed with the work folder.
  # With -jobs the fuzzing runs in a child whose output goes to fuzz-0.log in the current folder.
  if (cd "$work/$name" && TMPDIR="$work/$name" "$binary" -max_total_time="$seconds" -jobs=1 \
      -workers=1 -timeout=25 -rss_limit_mb=2048 -dict="$here/json_http.dict" \
      -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" \
      >"$work/$name/log" 2>&1); then
    grep -hE '^#[0-9]+' "$work/$name"/fuzz-*.log | tail -1 || true
    passed=$((passed + 1))
  else
    echo "fuzz target $name failed; its output:" >&2
    tail -n 60 "$work/$name/log" "$work/$name"/fuzz-*.log >&2 || true
    for artifact in "$work/$name/artifacts"/*; do
      [ -e "$artifact" ] || continue
      echo "input $(basename "$artifact") (base64): $(base64 -w0 "$artifact" | head -c 4000)" >&2
    done
    failed+=("$name")
  fi
done
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
[ "${#failed[@]}" -eq 0 ]
