#!/usr/bin/env bash
# Prints the slowest translation units and the slowest tests of a CI run, so
# that growth shows when it happens.
#
# usage: scripts/ci-report.sh <folder> [count]
#
# <folder> holds what the run kept of each build tree: <tree>.ninja_log
# (Ninja's log of the tree's builds: start and end in milliseconds per
# output) and <tree>-<suite>.xml (a CTest run's JUnit report). Times are
# wall seconds as the run saw them (a job's compile time while the other jobs
# ran beside it).
set -uo pipefail
dir="${1:?folder of the kept logs}"
count="${2:-15}"

shopt -s nullglob
logs=("$dir"/*.ninja_log)
if [ ${#logs[@]} -eq 0 ]; then
  echo "=== The $count slowest translation units (wall seconds)"
  echo "  (no build log)"
fi
# Each tree on its own: CI builds the ThreadSanitizer tree in the background
# at the lowest priority, so its units' wall times hold their waits for an
# idle core and would crowd out the Debug tree's.
for log in "${logs[@]}"; do
  tree=$(basename "$log" .ninja_log)
  echo "=== The $count slowest translation units of the $tree tree (wall seconds)"
  # The last entry of an output is its latest build.
  awk -F'\t' '
    /^#/ { next }
    $4 ~ /\.(o|gch)$/ { took[$4] = ($2 - $1) / 1000 }
    END { for (out in took) printf "%9.1f  %s\n", took[out], out }
  ' "$log" | sort -rn | head -n "$count"
done

echo "=== The $count slowest tests (wall seconds)"
reports=("$dir"/*.xml)
if [ ${#reports[@]} -eq 0 ]; then
  echo "  (no test report)"
else
  for report in "${reports[@]}"; do
    suite=$(basename "$report" .xml)
    # CTest writes one <testcase name="..." ... time="..." ...> per test.
    grep -o '<testcase [^>]*>' "$report" |
      sed -n 's/.* name="\([^"]*\)".* time="\([^"]*\)".*/\2\t\1/p' |
      awk -v suite="$suite" -F'\t' '{ printf "%9.1f  %-18s %s\n", $1, suite, $2 }'
  done | sort -rn | head -n "$count"
fi
