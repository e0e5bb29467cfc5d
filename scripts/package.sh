#!/usr/bin/env bash
# Builds the Debian packages ruda, ruda-desktop and ruda-dev (and their -dbgsym packages) into
# dist/, then checks them: lintian reports no error, and the ruda package's programs link no Qt.
#   scripts/package.sh            JOBS=N sets the parallel jobs (default 4)
# The build runs with dpkg-buildpackage on a copy of the tree under build/package/, so that the
# working tree stays clean; ccache keeps working across runs (the copy's path does not change).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
./scripts/deps.sh --packaging

version="$(dpkg-parsechangelog -S Version)"
stage="$here/build/package"
source_copy="$stage/ruda-$version"
dist="$here/dist"
jobs="${JOBS:-4}"

# The files of the tree as git sees them (tracked, and new ones not ignored), else everything
# but build output.
rm -rf "$stage"
mkdir -p "$source_copy"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$source_copy"
else
  tar --exclude='./build*' --exclude=./dist -cf - . | tar -xf - -C "$source_copy"
fi

# debhelper gives the build a HOME of its own, so ccache must be told where its cache is.
if command -v ccache >/dev/null; then
  CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  export CCACHE_DIR
fi

start=$(date +%s)
(cd "$source_copy" && dpkg-buildpackage -b -us -uc -j"$jobs")
elapsed=$(($(date +%s) - start))

rm -rf "$dist"
mkdir -p "$dist"
shopt -s nullglob
mv "$stage"/*.deb "$stage"/*.ddeb "$stage"/*.changes "$stage"/*.buildinfo "$dist"/
echo "package: built in ${elapsed} s"

# The console host must run where no Qt is installed.
unpacked="$stage/unpacked"
for deb in "$dist"/ruda_*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
# Isolated plug-ins run in ruda-plugin, which the host looks for beside itself.
if [ ! -x "$unpacked/usr/bin/ruda-plugin" ]; then
  echo "package: the ruda package has no usr/bin/ruda-plugin beside ruda" >&2
  exit 1
fi
for program in "$unpacked"/usr/bin/*; do
  if ldd "$program" | grep -i 'libqt'; then
    echo "package: $(basename "$program") in the ruda package links Qt" >&2
    exit 1
  fi
done

echo "package: lintian"
lintian --fail-on error "$dist"/*.changes
ls -l "$dist"
