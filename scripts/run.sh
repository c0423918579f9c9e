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
# The application runs until it is quit or receives SIGTERM. What the machine
# lacks (a sound server, the system bus, a secret store) it reports in its
# status and log; it does not stop for it.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! scripts/install-deps.sh; then
  echo "run: the build dependencies could not be installed; scripts/install-deps.sh needs root or sudo" >&2
  exit 1
fi

cmake --preset release -DNORVALIS_WITH_QT=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset release --target velmora-norvalis ostrel

options=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  for option in "${options[@]}"; do
    [ "$option" = "--headless" ] && headless=0
  done
  [ "$headless" -eq 1 ] && options+=(--headless)
fi
exec build/release/bin/velmora-norvalis "${options[@]}"
