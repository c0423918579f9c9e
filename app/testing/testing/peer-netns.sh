#!/usr/bin/env bash
# The network-namespace test peer: a private network namespace holding a
# veth pair, "nv0" (10.231.0.1/30) and "nv1" (10.231.0.2/30), both up, and
# loopback up. Its name is written to <dir>/name (tests get
# NORVALIS_NETNS_NAME_FILE=<dir>/name), enter it with setns on
# /run/netns/<name> and take "nv0" down and up with `ip -n <name>`. Taking
# either end down takes the carrier of the other with it. Needs root (or
# CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2; no process is left running.
#
#   peer-netns.sh start <dir>   makes the namespace (after removing a
#                               leftover one of the same directory)
#   peer-netns.sh stop <dir>    removes it; fails if it is still there
set -euo pipefail
peer_name=peer-netns
# iproute2's ip lives in sbin, which an ordinary user's search path may lack.
PATH=/usr/sbin:/sbin:$PATH
source "$(dirname "$0")/peer-common.sh"

# One namespace per peer directory, so that two build trees do not share it.
namespace_name() {
  printf 'norvalis-%s' "$(printf '%s' "$1" | cksum | cut -d' ' -f1)"
}

namespace_exists() {
  ip netns list | grep -qE "^$1( |\$)"
}

netns_stop() {
  local dir=$1 name
  name=$(namespace_name "$dir")
  rm -f "$dir/name"
  if namespace_exists "$name"; then
    ip netns del "$name" || true
  fi
  if namespace_exists "$name"; then
    peer_log "namespace $name is still there"
    return 1
  fi
  return 0
}

netns_start() {
  local dir=$1 name
  name=$(namespace_name "$dir")
  ip netns add "$name" || return 1
  ip -n "$name" link set lo up &&
    ip -n "$name" link add nv0 type veth peer name nv1 &&
    ip -n "$name" address add 10.231.0.1/30 dev nv0 &&
    ip -n "$name" address add 10.231.0.2/30 dev nv1 &&
    ip -n "$name" link set nv0 up &&
    ip -n "$name" link set nv1 up || return 1
  printf '%s\n' "$name" >"$dir/name"
}

command=${1:-}
dir=${2:-}
if [ -z "$command" ] || [ -z "$dir" ] || [ "${dir#/}" = "$dir" ]; then
  echo "usage: $0 start|stop <absolute directory>" >&2
  exit 2
fi
case $command in
  start)
    mkdir -p "$dir"
    netns_stop "$dir" || true
    if ! netns_start "$dir"; then
      peer_log "did not start (root and iproute2 are needed)"
      netns_stop "$dir" || true
      exit 1
    fi
    ;;
  stop) netns_stop "$dir" ;;
  *)
    echo "usage: $0 start|stop <absolute directory>" >&2
    exit 2
    ;;
esac
