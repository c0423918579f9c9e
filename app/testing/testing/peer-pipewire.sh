#!/usr/bin/env bash
# The PipeWire test peer: pipewire, WirePlumber and pipewire-pulse of their
# own, with the PulseAudio peer's devices made through pipewire-pulse's
# modules: a null sink "nv_speakers" (48000 Hz stereo, the default sink), a
# remap source "nv_mic" of another null sink's monitor (the default source)
# and a loopback from that monitor into a third null sink, a stream that
# belongs to a module. pipewire-pulse has no sine module: the microphone is
# silent. Reachable only through the socket <dir>/native (a link to
# pipewire-pulse's socket in <dir>/runtime), which tests get as
# PULSE_SERVER=unix:<dir>/native. WirePlumber needs a session bus: the peer
# has one of its own at <dir>/bus. Runtime, state and configuration inside
# <dir>; no system service, no display.
#
#   peer-pipewire.sh start <dir>    starts them and waits until the devices are there
#   peer-pipewire.sh stop <dir>     stops them; fails if a process of them is left
set -euo pipefail
peer_name=peer-pipewire
source "$(dirname "$0")/peer-common.sh"

pw_pactl() {
  local dir=$1
  shift
  PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf" PULSE_COOKIE="$dir/cookie" pactl "$@"
}

bus_ready() { [ -S "$1/bus" ]; }

# pipewire-pulse answers, and WirePlumber has chosen a default sink.
server_ready() { pw_pactl "$1" info | grep -q '^Default Sink: [^@]'; }

devices_ready() {
  pw_pactl "$1" info | grep -q '^Default Source: nv_mic$' &&
    pw_pactl "$1" info | grep -q '^Default Sink: nv_speakers$'
}

peer_start() {
  local dir=$1 name
  rm -rf "$dir/runtime" "$dir/state" "$dir/home" "$dir/config" "$dir/native" "$dir/bus"
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home" "$dir/config"
  chmod 0700 "$dir/runtime"
  printf 'autospawn = no\n' >"$dir/client.conf"
  head -c 256 /dev/urandom >"$dir/cookie"
  local environment=(env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime"
    XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config" NORVALIS_TEST_PEER_DIR="$dir")
  peer_spawn "$dir" session-bus "${environment[@]}" \
    dbus-daemon --session --address="unix:path=$dir/bus" --nofork --nopidfile --nosyslog
  peer_wait_until bus_ready "$dir" || return 1
  environment+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  for name in pipewire wireplumber pipewire-pulse; do
    peer_spawn "$dir" "$name" "${environment[@]}" "$name"
  done
  ln -s "$dir/runtime/pulse/native" "$dir/native"
  peer_wait_until server_ready "$dir" || return 1
  pw_pactl "$dir" load-module module-null-sink sink_name=nv_speakers rate=48000 channels=2 >/dev/null
  pw_pactl "$dir" load-module module-null-sink sink_name=nv_mic_tone rate=48000 channels=1 >/dev/null
  pw_pactl "$dir" load-module module-remap-source source_name=nv_mic master=nv_mic_tone.monitor >/dev/null
  pw_pactl "$dir" load-module module-null-sink sink_name=nv_mic_drain rate=48000 channels=1 >/dev/null
  pw_pactl "$dir" load-module module-loopback source=nv_mic_tone.monitor sink=nv_mic_drain latency_msec=20 \
    >/dev/null
  pw_pactl "$dir" set-default-sink nv_speakers
  pw_pactl "$dir" set-default-source nv_mic
  peer_wait_until devices_ready "$dir"
}

peer_main "$@"
