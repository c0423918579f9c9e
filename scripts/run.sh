#!/usr/bin/env bash
# Builds the application on this machine and starts it:
#
#   scripts/run.sh [application options...]
#
# 1. Installs the build dependencies that are missing (scripts/install-deps.sh:
#    needs root or sudo, and the network for the packages; nothing else here
#    uses the network).
# 2. Configures the Release build (the release preset, build/release) with the
#    Qt user interface, and builds only the application and its system-audio
#    helper, ostrel: no tests, no benchmarks. CMAKE_BUILD_PARALLEL_LEVEL limits
#    the build's jobs.
# 3. Replaces itself with build/release/bin/velmora-norvalis and the given
#    options, adding --headless when there is no display (neither DISPLAY nor
#    WAYLAND_DISPLAY set, an empty value counting as unset).
#
# NORVALIS_RUN_TREE names a build tree that is already configured (CI passes
# its Debug tree, where the tests have just built the program): step 2 then
# only brings the two programs there up to date, and step 3 starts that
# tree's program. A second, Release compilation of everything the program
# links would otherwise double what CI compiles.
#
# The application runs until it is quit or receives SIGTERM. What the machine
# lacks (a sound server, the system bus, a secret store) it reports in its
# status and log; it does not stop for it.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! scripts/install-deps.sh; then
  echo "run: the build dependencies could not be installed; scripts/install-deps.sh needs root or sudo" >&2
  exit 1
fi

tree="${NORVALIS_RUN_TREE:-}"
if [ -n "$tree" ]; then
  if [ ! -f "$tree/CMakeCache.txt" ]; then
    echo "run: $tree is not a configured build tree" >&2
    exit 1
  fi
  cmake --build "$tree" --target velmora-norvalis ostrel
else
  tree=build/release
  cmake --preset release -DNORVALIS_WITH_QT=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build --preset release --target velmora-norvalis ostrel
fi

options=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  for option in "${options[@]}"; do
    [ "$option" = "--headless" ] && headless=0
  done
  [ "$headless" -eq 1 ] && options+=(--headless)
fi
exec "$tree/bin/velmora-norvalis" "${options[@]}"
