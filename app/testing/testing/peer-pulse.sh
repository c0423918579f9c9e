#!/usr/bin/env bash
# The PulseAudio test peer: a private daemon with a null sink "nv_speakers"
# (48000 Hz stereo, the default sink) and a 440 Hz sine source "nv_mic"
# (48000 Hz mono, the default source), reachable only through the socket
# <dir>/native (tests get PULSE_SERVER=unix:<dir>/native). No autospawn, no
# idle exit, no shared memory, runtime and state inside <dir>.
#
#   peer-pulse.sh start <dir>    starts it and waits until it answers
#   peer-pulse.sh stop <dir>     stops it; fails if a process of it is left
#
# Runs as root when the daemon accepts that, else as uid 65534.
set -euo pipefail
peer_name=peer-pulse
source "$(dirname "$0")/peer-common.sh"

pulse_ready() {
  PULSE_SERVER="unix:$1/native" PULSE_CLIENTCONFIG="$1/client.conf" PULSE_COOKIE="$1/cookie" \
    pactl info
}

# The tone's sink renders in small blocks once the loopback has taken it
# over from its start-up block of two seconds: its latency is then a few
# milliseconds.
pulse_microphone_live() {
  local latency
  latency=$(PULSE_SERVER="unix:$1/native" PULSE_CLIENTCONFIG="$1/client.conf" PULSE_COOKIE="$1/cookie" \
    pactl list sinks | awk '/^[[:space:]]*Name: /{sink=$2} sink=="nv_mic_tone" && /^[[:space:]]*Latency: /{print $2; exit}')
  [ -n "$latency" ] && [ "$latency" -lt 100000 ]
}

pulse_launch() {
  local dir=$1
  shift
  rm -rf "$dir/runtime" "$dir/state" "$dir/home" "$dir/native"
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
  chmod 0700 "$dir/runtime"
  peer_spawn "$dir" pulseaudio "$@" env -i \
    PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    PULSE_CLIENTCONFIG="$dir/client.conf" PULSE_COOKIE="$dir/cookie" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NORVALIS_TEST_PEER_DIR="$dir" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
      --realtime=no --high-priority=no --disable-shm=yes --log-target=stderr \
      -F "$dir/default.pa"
  peer_wait_until pulse_ready "$dir" && peer_wait_until pulse_microphone_live "$dir"
}

peer_start() {
  local dir=$1
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=nv_speakers rate=48000 channels=2
# The microphone: a 440 Hz tone played into a null sink of its own, heard
# through that sink's monitor. The server's sine source would be simpler, but
# it has a fixed two-second latency and delivers its samples in two-second
# bursts, so a capture could not be timed against the clock. A low-latency
# loopback from the monitor into a second null sink keeps the tone's sink
# rendering in small blocks, so a new recording gets samples within
# milliseconds rather than after the sink's next two-second block.
load-module module-null-sink sink_name=nv_mic_tone rate=48000 channels=1
load-module module-sine sink=nv_mic_tone frequency=440
load-module module-remap-source source_name=nv_mic master=nv_mic_tone.monitor
load-module module-null-sink sink_name=nv_mic_drain rate=48000 channels=1
load-module module-loopback source=nv_mic_tone.monitor sink=nv_mic_drain latency_msec=20
set-default-sink nv_speakers
set-default-source nv_mic
PA
  printf 'autospawn = no\n' >"$dir/client.conf"
  if pulse_launch "$dir"; then
    return 0
  fi
  peer_log "the daemon did not start as root; trying uid 65534"
  peer_stop "$dir" || true
  chown -R 65534:65534 "$dir"
  pulse_launch "$dir" setpriv --reuid=65534 --regid=65534 --clear-groups
}

peer_main "$@"
