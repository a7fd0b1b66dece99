#!/usr/bin/env bash
# Starts the real-time audio sink the tests and benchmarks play into: a PulseAudio server whose
# default sink is the null sink "vantoli_null". ALSA's default device reaches it through the
# PulseAudio plugin of libasound2-plugins, and `parec -d vantoli_null.monitor` records what
# played. Clients find the server at the socket printed by `--socket`.
#
# The suite's playing tests each take a server of their own, a slot: CTest hands a test slot N
# (its resource "audio", id N) and the test finds that slot's server in `--folder N`. Slot 0 is
# the one server every other test and every run by hand finds; slot N > 0 is a server of its own
# in the folder beside it, with "-slotN" after the name.
#
# Safe to run again: an already running server only gets the sink (if it lacks it) and keeps
# running. Quiet unless something fails.
#   --slots N               start N servers, slots 0 to N-1 (default VANTOLI_TEST_AUDIO_SLOTS, else 1)
#   --resource-file FILE    also write CTest's resource file naming those slots (ctest
#                           --resource-spec-file FILE then hands them out)
#   --socket                print slot 0's socket path and exit
#   --folder N              print slot N's folder and exit
#   --stop                  stop every server this script started (all slots)
# VANTOLI_TEST_PULSE_DIR names another folder for slot 0 (the tests read it too).
set -euo pipefail

SINK=vantoli_null
if [ -n "${VANTOLI_TEST_PULSE_DIR:-}" ]; then
  # A server of its own, so test runs side by side never hear each other.
  base="$VANTOLI_TEST_PULSE_DIR"
elif [ "$(id -u)" -eq 0 ]; then
  # As root (CI), the system-wide place every PulseAudio client also tries on its own.
  base=/run/pulse
else
  # Never the user's own session server: a folder of its own.
  base="/tmp/vantoli-pulse-$(id -u)"
fi

# The folder of slot $1 (digits only: it becomes part of a path).
slot_folder() {
  case "$1" in
    ''|*[!0-9]*) echo "start-test-audio: a slot is a number, not '$1'" >&2; return 2 ;;
  esac
  if [ "$1" -eq 0 ]; then echo "$base"; else echo "$base-slot$((10#$1))"; fi
}

slots="${VANTOLI_TEST_AUDIO_SLOTS:-1}"
resource_file=
while [ $# -gt 0 ]; do
  case "$1" in
    --socket) echo "$base/native"; exit 0 ;;
    --folder) slot_folder "${2:-}"; exit $? ;;
    --stop)
      for dir in "$base" "$base"-slot*; do
        [ -f "$dir/vantoli-pulse.pid" ] || continue
        pid="$(cat "$dir/vantoli-pulse.pid")"
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
          kill "$pid"
          # Gone before this returns, so a start right after never finds it answering still.
          for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        fi
        rm -f "$dir/vantoli-pulse.pid"
      done
      exit 0 ;;
    --slots) slots="${2:-}"; shift 2 || { echo "start-test-audio: --slots needs a number" >&2; exit 2; } ;;
    --resource-file) resource_file="${2:-}"; shift 2 || { echo "start-test-audio: --resource-file needs a file" >&2; exit 2; } ;;
    *) echo "usage: $0 [--slots N] [--resource-file FILE] | --socket | --folder N | --stop" >&2; exit 2 ;;
  esac
done
case "$slots" in
  ''|*[!0-9]*|0) echo "start-test-audio: the number of slots must be 1 or more, not '$slots'" >&2; exit 2 ;;
esac
slots=$((10#$slots))

for tool in pulseaudio pactl parec; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "start-test-audio: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

# Starts the server of folder $1 unless it runs, and gives it the sink as its default.
start_server() (
  dir="$1"
  socket="$dir/native"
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
)

ids=()
for ((slot = 0; slot < slots; slot++)); do
  start_server "$(slot_folder "$slot")"
  ids+=("{\"id\": \"$slot\", \"slots\": 1}")
done

if [ -n "$resource_file" ]; then
  mkdir -p "$(dirname "$resource_file")"
  joined=$(IFS=,; echo "${ids[*]}")
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"audio": [%s]}]}\n' "$joined" >"$resource_file.new"
  mv "$resource_file.new" "$resource_file"
fi
