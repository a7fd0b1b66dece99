#!/usr/bin/env bash
# Starts the real-time audio sink the tests and benchmarks play into: a PulseAudio server whose
# default sink is the null sink "vantoli_null". ALSA's default device reaches it through the
# PulseAudio plugin of libasound2-plugins, and `parec -d vantoli_null.monitor` records what
# played. Clients find the server at the socket printed by `--socket`.
#
# Safe to run again: an already running server only gets the sink (if it lacks it) and keeps
# running. Quiet unless something fails.
#   --socket   print the server's socket path and exit
#   --stop     stop the server this script started
# VANTOLI_TEST_PULSE_DIR names another folder for the server (the tests read it too).
set -euo pipefail

SINK=vantoli_null
if [ -n "${VANTOLI_TEST_PULSE_DIR:-}" ]; then
  # A server of its own, so test runs side by side never hear each other.
  dir="$VANTOLI_TEST_PULSE_DIR"
elif [ "$(id -u)" -eq 0 ]; then
  # As root (CI), the system-wide place every PulseAudio client also tries on its own.
  dir=/run/pulse
else
  # Never the user's own session server: a folder of its own.
  dir="/tmp/vantoli-pulse-$(id -u)"
fi
socket="$dir/native"

case "${1:-}" in
  --socket) echo "$socket"; exit 0 ;;
  --stop)
    if [ -f "$dir/vantoli-pulse.pid" ]; then
      pid="$(cat "$dir/vantoli-pulse.pid")"
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
      rm -f "$dir/vantoli-pulse.pid"
    fi
    exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--socket|--stop]" >&2; exit 2 ;;
esac

for tool in pulseaudio pactl parec; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "start-test-audio: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

export PULSE_SERVER="unix:$socket"
export PULSE_RUNTIME_PATH="$dir"

if ! pactl info >/dev/null 2>&1; then
  mkdir -p "$dir"
  chmod 755 "$dir"
  log="$dir/vantoli-pulse.log"
  # -n: none of the desktop configuration (no hardware detection, no D-Bus, no session
  # modules). Anonymous access on the socket, since test processes run with a private HOME
  # and so without the cookie. Root may run a per-user server only with the warning it prints.
  pulseaudio -D -n --exit-idle-time=-1 --disallow-exit=yes --system=false --use-pid-file=yes \
    --log-target="file:$log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    -L "module-null-sink sink_name=$SINK rate=48000 channels=2" \
    >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "start-test-audio: PulseAudio did not start; see $log" >&2
    exit 1
  fi
  # The pid file lives in the runtime folder; keep a copy under a name --stop knows.
  if [ -f "$dir/pid" ]; then cp "$dir/pid" "$dir/vantoli-pulse.pid"; fi
fi

if ! pactl list short sinks 2>/dev/null | awk '{print $2}' | grep -qx "$SINK"; then
  pactl load-module module-null-sink "sink_name=$SINK" rate=48000 channels=2 >/dev/null
fi
pactl set-default-sink "$SINK"
