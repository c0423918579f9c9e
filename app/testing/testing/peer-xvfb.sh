#!/usr/bin/env bash
# The X11 test peer: an Xvfb server (1280 × 800, 24 bits, black root, no TCP
# listener) on the first free display, which it picks itself; the display
# name (":N") is written to <dir>/display, where tests read it
# (NORVALIS_XVFB_DISPLAY_FILE). No window manager and no compositing manager
# run on it.
#
#   peer-xvfb.sh start <dir>    starts it and waits until it answers
#   peer-xvfb.sh stop <dir>     stops it; fails if a process of it is left
set -euo pipefail
peer_name=peer-xvfb
source "$(dirname "$0")/peer-common.sh"

display_ready() {
  local number
  number=$(cat "$1/display-number" 2>/dev/null) || return 1
  [ -n "$number" ] || return 1
  [ -S "/tmp/.X11-unix/X$number" ] || return 1
  printf ':%s\n' "$number" >"$1/display"
}

peer_start() {
  local dir=$1
  rm -f "$dir/display" "$dir/display-number"
  # -displayfd: the server picks a free display and writes its number here.
  exec 9>"$dir/display-number"
  peer_spawn "$dir" xvfb env -i PATH=/usr/bin:/bin NORVALIS_TEST_PEER_DIR="$dir" \
    Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -br -noreset
  exec 9>&-
  peer_wait_until display_ready "$dir"
}

peer_main "$@"
