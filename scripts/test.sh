#!/usr/bin/env bash
# Installs what the build needs, configures the Debug build (AddressSanitizer
# and UBSan), builds everything and runs the whole test suite: the `unit`
# tier first (fakes and in-process peers only), stopping on its failure, then
# the rest (the `integration` tier and the test peers' fixtures). Arguments
# go to CTest, which then runs once with them over the whole suite. Each
# step prints its wall and CPU time (scripts/phase.sh); each CTest run leaves
# a JUnit report in build/debug/Testing.
#
# On a tree configured with the Qt layer (CI adds it to this tree, see
# .ci/run) the Qt and the program's display tests run in the same tiers.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh

phase install scripts/install-deps.sh
jobs=$(nproc)
phase "debug configure" cmake --preset debug
phase "debug build" cmake --build --preset debug -j "$jobs"
# A failure ends with why, not only which tests.
suite() {
  local name=$1 parallel=$2
  shift 2
  if ! phase "debug $name tests" ctest --preset debug -j "$parallel" --output-junit "$PWD/build/debug/Testing/$name.xml" "$@"; then
    scripts/ctest-failures.sh build/debug
    exit 1
  fi
}
# The unit tier computes: one test per core. The integration tier mostly
# waits on its peers (the sound server, D-Bus, children starting, the hosted
# double): with two per core the cores stay busy (on two cores 297 s instead
# of 374 s for the same tests). Tests that share a peer's state still take
# its lock and run one after another.
waiting=$((2 * jobs))
if [ $# -gt 0 ]; then
  suite selected "$jobs" "$@"
else
  suite unit "$jobs" -L '^unit$'
  suite integration "$waiting" -LE '^unit$'
fi
