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

echo "=== The $count slowest translation units (wall seconds)"
shopt -s nullglob
logs=("$dir"/*.ninja_log)
if [ ${#logs[@]} -eq 0 ]; then
  echo "  (no build log)"
else
  for log in "${logs[@]}"; do
    tree=$(basename "$log" .ninja_log)
    # The last entry of an output is its latest build.
    awk -v tree="$tree" -F'\t' '
      /^#/ { next }
      $4 ~ /\.(o|gch)$/ { took[$4] = ($2 - $1) / 1000 }
      END { for (out in took) printf "%9.1f  %-6s %s\n", took[out], tree, out }
    ' "$log"
  done | sort -rn | head -n "$count"
fi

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
