#!/usr/bin/env bash
# Installs what the build needs, configures the Debug build (AddressSanitizer
# and UBSan), builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
# A failure ends with why, not only which tests.
if ! ctest --preset debug -j "$jobs" "$@"; then
  scripts/ctest-failures.sh build/debug
  exit 1
fi
