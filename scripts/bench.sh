#!/usr/bin/env bash
# Builds the Release configuration and runs every benchmark target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# With the display toolkit: the recording benchmark's program presents the
# consent countdown a companion's start passes through.
cmake --preset release -DNORVALIS_WITH_QT=ON
cmake --build --preset release -j "$(nproc)"
found=0
while IFS= read -r bench; do
  found=1
  echo "== ${bench##*/}"
  "$bench"
done < <(find build/release -type f -perm -u+x -name '*-bench' | sort)
[ "$found" -eq 1 ] || echo "no benchmark targets"
