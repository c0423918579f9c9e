# Sourced by .ci/run and scripts/check-install.sh: the run check.
#
#   run_check [--second] LOG PROGRAM COMMAND...
#
# starts COMMAND in the background, its output to LOG, and waits until that
# process is PROGRAM (a command that builds or looks something up first, as
# scripts/run.sh does, becomes the program with exec and keeps its pid; the
# five seconds count from then). The program must still run five seconds
# later; SIGTERM must then end it within 60 s (the graceful end has 35 s
# before it turns into a forced one) with status 0. With --second, COMMAND
# is started once more after the five seconds, as a user starting the
# program again would: that copy must end by itself with status 0 within
# 60 s (its output to LOG.second) and leave the first one running. On a
# failure it prints the logs and why, and answers 1.
run_check() {
  local second=0 log program status
  if [ "${1:-}" = "--second" ]; then
    second=1
    shift
  fi
  log=$1 program=$2
  shift 2
  "$@" >"$log" 2>&1 &
  _run_check_app=$!
  until [ "$(readlink "/proc/$_run_check_app/exe" 2>/dev/null)" = "$program" ]; do
    if ! _run_check_alive; then
      cat "$log"
      echo "run check: $1 ended before $program started"
      return 1
    fi
    sleep 1
  done
  sleep 5
  if ! _run_check_alive "$program"; then
    cat "$log"
    echo "run check: $program ended by itself within five seconds"
    return 1
  fi
  if [ "$second" -eq 1 ]; then
    status=0
    timeout -s KILL 60 "$@" >"$log.second" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || ! _run_check_alive "$program"; then
      cat "$log" "$log.second"
      echo "run check: started again, $program answered status $status (0 expected) and the first copy $(
        _run_check_alive "$program" && echo "still runs" || echo "ended")"
      kill -KILL "$_run_check_app" 2>/dev/null || true
      return 1
    fi
  fi
  kill -TERM "$_run_check_app"
  for _ in $(seq 60); do _run_check_alive "$program" || break; sleep 1; done
  if _run_check_alive "$program"; then
    kill -KILL "$_run_check_app" || true
    cat "$log"
    echo "run check: $program did not end within 60 s of SIGTERM"
    return 1
  fi
  status=0
  wait "$_run_check_app" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "run check: $program ended with status $status on SIGTERM"
    return 1
  fi
}

# Whether the started command is still our child and running. Bash reaps an
# ended child at once (keeping its status for `wait`), and its pid may then
# be reused, also as a thread id of another process, whose /proc entry reads
# alike: so the entry must be a process of that pid (Tgid) and, once the
# child is the program, still be the program. A zombie has ended too.
_run_check_alive() {
  local status
  status=$(cat "/proc/$_run_check_app/status" 2>/dev/null) || return 1
  grep -q "^Tgid:[[:space:]]*$_run_check_app\$" <<<"$status" || return 1
  ! grep -q '^State:[[:space:]]*Z' <<<"$status" || return 1
  [ -z "${1:-}" ] || [ "$(readlink "/proc/$_run_check_app/exe" 2>/dev/null)" = "$1" ]
}
