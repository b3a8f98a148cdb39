#!/usr/bin/env bash
# pulse.sh start|stop|server DIR
#
# A private PulseAudio sound server for the tests, with one null sink
# "velmora_null" whose monitor records what the program plays:
#   start   starts it (unless it runs), state in DIR/pulse (its own
#           XDG_RUNTIME_DIR and HOME), and prints its address
#   stop    stops the recorded process by its pid
#   server  prints the address for PULSE_SERVER (unix:DIR/pulse/run/pulse/native)
# Clients need no cookie: the socket lives in a 0700 folder and accepts
# anonymous clients. mailenv.sh start/stop call it for the kit.
set -euo pipefail

die() { printf 'pulse: %s\n' "$*" >&2; exit 1; }
(($# == 2)) || die "usage: pulse.sh start|stop|server DIR"
cmd=$1
dir=$(realpath -m -- "$2")/pulse
pid_file=$dir/pid
socket=$dir/run/pulse/native
server=unix:$socket

alive() {
  [[ -f $pid_file ]] || return 1
  local pid state
  pid=$(<"$pid_file")
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

start() {
  command -v pulseaudio >/dev/null || die "pulseaudio is not installed (scripts/packages-test.txt)"
  if alive; then
    echo "$server"
    return 0
  fi
  install -d -m 0700 "$dir" "$dir/run" "$dir/home"
  rm -f "$socket"
  XDG_RUNTIME_DIR=$dir/run HOME=$dir/home setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --log-target=stderr \
    --load="module-null-sink sink_name=velmora_null" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    </dev/null >>"$dir/pulse.log" 2>&1 &
  echo $! >"$pid_file"
  for _ in $(seq 1 100); do
    if [[ -S $socket ]] && PULSE_SERVER=$server pactl info >/dev/null 2>&1; then
      PULSE_SERVER=$server pactl set-sink-volume velmora_null 100% >/dev/null
      PULSE_SERVER=$server pactl set-sink-mute velmora_null 0 >/dev/null
      echo "$server"
      return 0
    fi
    alive || break
    sleep 0.05
  done
  cat "$dir/pulse.log" >&2 2>/dev/null || true
  stop
  die "PulseAudio did not start"
}

stop() {
  if alive; then
    local pid
    pid=$(<"$pid_file")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do alive || break; sleep 0.05; done
    alive && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pid_file"
}

case $cmd in
  start) start ;;
  stop) stop ;;
  server) echo "$server" ;;
  *) die "usage: pulse.sh start|stop|server DIR" ;;
esac
