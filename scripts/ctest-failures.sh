#!/usr/bin/env bash
# Prints, for each test that failed in the last CTest run of a build tree, the
# lines that say why (GoogleTest failures, sanitizer summaries, timeouts), so
# that the end of a CI log names the cause and not only the test. A test is
# mostly a shard of many GoogleTest cases: the failed cases are named, and
# when the shard ended inside a case (a crash, a sanitizer's report, a
# time-out) that case is named too.
# usage: scripts/ctest-failures.sh <build tree>
set -uo pipefail
log="${1:?build tree}/Testing/Temporary/LastTest.log"
[ -r "$log" ] || exit 0
awk '
  / Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); n = 0; delete block; running = ""; next }
  { block[++n] = $0 }
  /^\[ RUN      \] / { running = $0; sub(/^\[ RUN      \] /, "", running) }
  /^\[       OK \] |^\[  FAILED  \] |^\[  SKIPPED \] / { running = "" }
  /^Test Failed/ { failed = 1 }
  / end time: / {
    if (failed) {
      print "=== why " name " failed"
      if (running != "") print "  (it ended inside the case " running ")"
      shown = 0; after = 0
      for (i = 1; i <= n && shown < 48; i++) {
        line = block[i]
        if (line ~ /: Failure$|^SUMMARY: |ERROR: [A-Za-z]+Sanitizer|Timeout|FAILED  \]|WARNING: ThreadSanitizer/) after = 6
        if (after > 0) { print "  " line; shown++; after-- }
      }
      # A time-out leaves no line of its own in this log: its time says it.
      if (shown == 0) for (i = 1; i <= n; i++) if (block[i] ~ /^Test time/) print "  " block[i] " (no failure line: a time-out or a crash without a report)"
    }
    failed = 0
  }
' "$log"
