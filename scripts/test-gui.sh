#!/usr/bin/env bash
# Configures the second Debug build, with the Qt user interface
# (NORVALIS_WITH_QT=ON, the `gui` preset), builds the Qt modules' tests and
# runs them (label platform-qt: the offscreen platform and the Xvfb peer),
# and the program's tests, among them the end-to-end recording that needs the
# overlay (label Velmora_Norvalis-main: the PulseAudio and the Xvfb peer).
# The plain build (scripts/test.sh) keeps proving that everything builds
# without Qt.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
cmake --preset gui
cmake --build --preset gui -j "$jobs" --target platform-qt-tests platform-qt-env-xvfb-tests \
  Velmora_Norvalis-main-tests Velmora_Norvalis-main-env-e2e-tests
# A failure ends with why, not only which tests.
if ! ctest --preset gui -j "$jobs" -L '^(platform-qt|Velmora_Norvalis-main)$' "$@"; then
  scripts/ctest-failures.sh build/gui
  exit 1
fi
