#!/usr/bin/env bash
# Runs a tier of the suite as a small, busy machine would: CTest pinned to
# the cores given, beside busy loops pinned to the same cores at the same
# priority, and repeats it. A test that passes on an idle machine and fails
# here waits on a guess instead of an event, or hides a race.
#
# usage: scripts/test-loaded.sh [--cores LIST] [--hogs N] [--runs N] [--tree DIR]
#                               [--] [ctest arguments...]
#   --cores  the cores CTest, the tests and the busy loops run on, as taskset
#            reads them (default: 0,1)
#   --hogs   how many busy loops (default: one per core given)
#   --runs   how many runs in a row (default: 3); the script goes on after a
#            failed run and answers failure if any run failed
#   --tree   the build tree (default: build/debug)
# The CTest arguments default to the integration tier (`-LE ^unit$`); its
# parallelism is what scripts/test.sh gives that tier on as many cores (two
# tests per core), the unit tier's one per core.
#
# Each run leaves its JUnit report, CTest's output (with a failed test's
# output as it fails) and CTest's log in <tree>/Testing/loaded/, and prints
# its wall time, its failed tests with why (their failure lines), any
# sanitizer report in the output (the program's children write theirs to
# their own output, which the tests pass on) and its slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=0,1
hogs=
runs=3
tree=build/debug
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --hogs) hogs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ -d "$tree" ] || { echo "test-loaded: no build tree $tree" >&2; exit 2; }
# The number of cores in the list ("6,7", "0-3", "0-1,4").
count=0
IFS=, read -ra ranges <<<"$cores"
for range in "${ranges[@]}"; do
  if [[ $range == *-* ]]; then
    count=$((count + ${range#*-} - ${range%-*} + 1))
  else
    count=$((count + 1))
  fi
done
hogs=${hogs:-$count}
selection=("$@")
parallel=$((2 * count))
if [ ${#selection[@]} -eq 0 ]; then
  selection=(-LE '^unit$')
elif printf '%s\n' "${selection[@]}" | grep -qx '\^unit\$'; then
  parallel=$count
fi

hog_pids=()
stop_hogs() {
  local pid
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  hog_pids=()
}
trap stop_hogs EXIT
for _ in $(seq "$hogs"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  hog_pids+=($!)
done
echo "test-loaded: $hogs busy loop(s) on cores $cores; CTest -j $parallel ${selection[*]}; $runs run(s)"

out="$tree/Testing/loaded"
mkdir -p "$out"
failed_runs=0
for run in $(seq "$runs"); do
  started=$EPOCHREALTIME
  status=0
  taskset -c "$cores" ctest --test-dir "$tree" -j "$parallel" --output-on-failure --output-junit "$PWD/$out/run-$run.xml" \
    "${selection[@]}" >"$out/run-$run.out" 2>&1 || status=$?
  cp "$tree/Testing/Temporary/LastTest.log" "$out/run-$run.log" 2>/dev/null || true
  awk -v r="$run" -v s="$started" -v e="$EPOCHREALTIME" -v status="$status" \
    'BEGIN { printf "test-loaded: run %d: %.0f s wall, %s\n", r, e - s, status ? "FAILED" : "passed" }'
  grep -E '^[0-9]+% tests passed|tests failed out of' "$out/run-$run.out" || true
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    grep -E '^\s+[0-9]+ - ' "$out/run-$run.out" || true
    echo "test-loaded: run $run: why"
    grep -E -A4 ': Failure$|^\[  FAILED  \] [A-Za-z]|terminate called|^SUMMARY: ' "$out/run-$run.out" | head -120 || true
  fi
  if grep -q 'ERROR: [A-Za-z]*Sanitizer\|runtime error:' "$out/run-$run.out" "$out/run-$run.log" 2>/dev/null; then
    failed_runs=$((failed_runs + (status == 0 ? 1 : 0)))
    echo "test-loaded: run $run: a sanitizer report:"
    grep -h -A3 'ERROR: [A-Za-z]*Sanitizer\|runtime error:' "$out/run-$run.out" "$out/run-$run.log" 2>/dev/null | head -40
  fi
  echo "test-loaded: run $run: the slowest tests"
  grep -E 'Test +#[0-9]+: ' "$out/run-$run.out" | sed -E 's/.*Test +#[0-9]+: +//' |
    awk '{ print $(NF - 1), $1 }' | sort -rn | head -10 |
    awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
done
stop_hogs
[ "$failed_runs" -eq 0 ] || { echo "test-loaded: $failed_runs of $runs run(s) failed"; exit 1; }
echo "test-loaded: all $runs run(s) passed"
