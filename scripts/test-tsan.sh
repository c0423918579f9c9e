#!/usr/bin/env bash
# Builds the tests of the modules marked TSAN (the runtime and, later, the
# actor-heavy modules) with ThreadSanitizer and runs them; a report fails
# the test that produced it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
# A failure ends with why, not only which tests.
if ! ctest --preset tsan -j "$jobs" "$@"; then
  scripts/ctest-failures.sh build/tsan
  exit 1
fi
