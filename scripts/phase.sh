# Sourced by the build and test scripts: `phase NAME COMMAND...` runs the
# command and prints how long it took, in wall seconds and in CPU seconds of
# every process it waited for (compilers, linkers, tests), and answers its
# status. The CPU figure says more than the wall time on a machine that other
# work shares. NORVALIS_PHASE_LOG names a file that collects the lines too
# (CI prints them again at the end).
_phase_tick=$(getconf CLK_TCK)
_phase_cpu() {
  # cutime and cstime of this shell: the user and system time of the
  # children it has waited for (and of theirs), in clock ticks. The name
  # field is "(bash)", so the fields count as usual.
  awk -v tick="$_phase_tick" '{ printf "%.1f", ($16 + $17) / tick }' "/proc/$$/stat"
}

phase() {
  local name=$1 status=0 start cpu_start line
  shift
  start=$EPOCHREALTIME
  cpu_start=$(_phase_cpu)
  "$@" || status=$?
  line=$(awk -v name="$name" -v s="$start" -v e="$EPOCHREALTIME" -v c0="$cpu_start" -v c1="$(_phase_cpu)" \
    -v status="$status" 'BEGIN { printf "phase: %-26s %8.1f s wall %9.1f s CPU%s", name, e - s, c1 - c0, (status ? "  (failed)" : "") }')
  echo "$line"
  [ -z "${NORVALIS_PHASE_LOG:-}" ] || echo "$line" >>"$NORVALIS_PHASE_LOG"
  return "$status"
}
