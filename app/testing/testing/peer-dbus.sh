#!/usr/bin/env bash
# The D-Bus test peer: a private dbus-daemon listening on <dir>/bus (tests
# get DBUS_SYSTEM_BUS_ADDRESS=unix:path=<dir>/bus), with python3-dbusmock's
# logind template owning org.freedesktop.login1 on it. The mock runs under
# Debian's /usr/bin/python3, where python3-dbusmock is installed, whatever
# python3 comes first on PATH.
#
#   peer-dbus.sh start <dir>    starts both and waits until logind answers
#   peer-dbus.sh stop <dir>     stops them; fails if a process of them is left
set -euo pipefail
peer_name=peer-dbus
source "$(dirname "$0")/peer-common.sh"

logind_ready() {
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/bus" dbus-send --system --print-reply \
    --dest=org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager.ListSessions
}

bus_ready() {
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/bus" dbus-send --system --print-reply \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames
}

peer_start() {
  local dir=$1
  rm -f "$dir/bus"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
  peer_spawn "$dir" dbus-daemon env -i PATH=/usr/bin:/bin NORVALIS_TEST_PEER_DIR="$dir" \
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --nosyslog
  peer_wait_until bus_ready "$dir" || return 1
  peer_spawn "$dir" logind env -i PATH=/usr/bin:/bin NORVALIS_TEST_PEER_DIR="$dir" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" \
    /usr/bin/python3 -m dbusmock --system --template logind
  peer_wait_until logind_ready "$dir"
}

peer_main "$@"
