#!/usr/bin/env bash
# Configures the second Debug build, with the Qt user interface
# (NORVALIS_WITH_QT=ON, the `gui` preset), builds the Qt modules' tests and
# runs them (label platform-qt: the offscreen platform and the Xvfb peer).
# The plain build (scripts/test.sh) keeps proving that everything builds
# without Qt.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
cmake --preset gui
cmake --build --preset gui -j "$jobs" --target platform-qt-tests platform-qt-env-xvfb-tests
ctest --preset gui -j "$jobs" -L platform-qt "$@"
