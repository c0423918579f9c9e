#!/usr/bin/env bash
# Configures the second Debug build, with the Qt user interface
# (NORVALIS_WITH_QT=ON, the `gui` preset), builds the Qt modules' tests and
# runs them (label app-qt: the offscreen platform and the Xvfb peer),
# and the program's tests, among them the end-to-end recording that needs the
# overlay (label app-main: the PulseAudio and the Xvfb peer).
# In CI the program's tests run here only, against the program with the Qt
# layer (.ci/run leaves them out of the Debug suite on the same tree).
# The plain build (scripts/test.sh) keeps proving that everything builds
# without Qt.
#
# NORVALIS_GUI_TREE names the build tree (default build/gui). CI points it at
# the Debug tree once that tree's own tests have run: the Qt layer adds one
# module and changes only the program's, so nothing else compiles again.
# Each step prints its wall and CPU time (scripts/phase.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh

phase install scripts/install-deps.sh
jobs=$(nproc)
tree="${NORVALIS_GUI_TREE:-build/gui}"
phase "qt configure" cmake --preset gui -B "$tree"
# Every executable of the labels run below: on the Debug tree the program's
# executables were built without the Qt layer (the display mode's tests among
# them compile to nothing then), and a stale one would run in their place.
phase "qt build" cmake --build "$tree" -j "$jobs" --target app-qt-tests app-qt-env-xvfb-tests \
  app-main-tests app-main-env-pulse-tests app-main-env-xvfb-tests \
  app-main-env-e2e-tests
# A failure ends with why, not only which tests.
if ! phase "qt tests" ctest --preset gui --test-dir "$tree" -j "$jobs" -L '^(app-qt|app-main)$' \
    --output-junit "$(cd "$tree" && pwd)/Testing/qt.xml" "$@"; then
  scripts/ctest-failures.sh "$tree"
  exit 1
fi
