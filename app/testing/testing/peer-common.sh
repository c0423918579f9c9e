# Shared by the peer-*.sh scripts (sourced, not run).
#
# Every process a peer starts carries NORVALIS_TEST_PEER_DIR=<its directory>
# in its environment, so that `peer_stop` can tell whether any of them (or a
# child of one) is still alive after the recorded pids have been stopped.

peer_log() { printf '%s: %s\n' "$peer_name" "$*" >&2; }

# The pids of live processes whose environment names this peer's directory.
peer_processes() {
  local dir=$1 file pid
  # A zombie has no environment left to read, so a match is alive.
  for file in $(grep -lzxF "NORVALIS_TEST_PEER_DIR=$dir" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] || echo "$pid"
  done
}

# Stops the pids recorded in $dir/*.pid: SIGTERM, up to 5 s, then SIGKILL.
# Fails when a process of the peer is still there afterwards.
peer_stop() {
  local dir=$1 pidfile pid waited left
  for pidfile in "$dir"/*.pid; do
    [ -e "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || continue
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 50 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      peer_log "pid $pid ignored SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  waited=0
  left=$(peer_processes "$dir")
  while [ -n "$left" ] && [ "$waited" -lt 30 ]; do
    sleep 0.1
    waited=$((waited + 1))
    left=$(peer_processes "$dir")
  done
  if [ -n "$left" ]; then
    for pid in $left; do
      peer_log "left behind: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      kill -KILL "$pid" 2>/dev/null || true
    done
    return 1
  fi
  return 0
}

# Waits until "$@" succeeds, or fails as soon as the daemon spawned last has
# ended (it will never answer). On a busy machine a daemon may take long to
# come up: the ceiling only ends a hung start, 120 s times
# NORVALIS_TEST_TIME_SCALE (the factor the tests' own waits take).
peer_wait_until() {
  local tries=0 limit scale=${NORVALIS_TEST_TIME_SCALE:-1}
  limit=$(awk -v s="$scale" 'BEGIN { if (s + 0 <= 0) s = 1; printf "%d", 1200 * s }')
  until "$@" >/dev/null 2>&1; do
    if [ -n "${peer_last_pid:-}" ] && ! kill -0 "$peer_last_pid" 2>/dev/null; then
      peer_log "the daemon (pid $peer_last_pid) ended before it answered"
      return 1
    fi
    tries=$((tries + 1))
    [ "$tries" -ge "$limit" ] && return 1
    sleep 0.1
  done
}

# Starts "$@" as a daemon of this peer in its own session, its output in
# $dir/<name>.log, its pid in $dir/<name>.pid and in peer_last_pid. The
# daemon stays in the foreground: its pid is the server's own.
peer_spawn() {
  local dir=$1 name=$2
  shift 2
  NORVALIS_TEST_PEER_DIR=$dir setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  peer_last_pid=$!
  echo "$peer_last_pid" >"$dir/$name.pid"
}

peer_main() {
  local command=${1:-} dir=${2:-}
  if [ -z "$command" ] || [ -z "$dir" ] || [ "${dir#/}" = "$dir" ]; then
    echo "usage: $0 start|stop <absolute directory>" >&2
    exit 2
  fi
  case $command in
    start)
      mkdir -p "$dir"
      # A peer left by an interrupted run goes first.
      peer_stop "$dir" || true
      if ! peer_start "$dir"; then
        peer_log "did not start; logs follow"
        tail -n 40 "$dir"/*.log >&2 2>/dev/null || true
        peer_stop "$dir" || true
        exit 1
      fi
      ;;
    stop) peer_stop "$dir" ;;
    *)
      echo "usage: $0 start|stop <absolute directory>" >&2
      exit 2
      ;;
  esac
}
