#!/usr/bin/env bash
# Builds the tests of the modules marked TSAN (the runtime) and the test
# files named TSAN_TESTS (those of the actor-heavy modules that run on
# several threads) with ThreadSanitizer and runs them; a report fails the
# test that produced it. Each step prints its wall and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh

jobs=$(nproc)
phase "tsan configure" cmake --preset tsan
phase "tsan build" cmake --build --preset tsan -j "$jobs"
# A failure ends with why, not only which tests.
if ! phase "tsan tests" ctest --preset tsan -j "$jobs" --output-junit "$PWD/build/tsan/Testing/tsan.xml" "$@"; then
  scripts/ctest-failures.sh build/tsan
  exit 1
fi
