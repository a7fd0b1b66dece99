#!/usr/bin/env bash
# scripts/start-test-audio.sh with slots, on servers of this test's own (a folder it makes, never
# the suite's): N slots are N servers that answer, each with the null sink as its default; the
# resource file it writes is one CTest hands out, a slot to each test at a time, so two tests that
# each need a slot run at the same time on two servers; the build folder's file of one slot makes
# them take turns; a second start keeps the servers; --stop stops every slot; bad arguments fail.
# Usage: start_test_audio_test.sh SCRIPT ONE_SLOT_FILE [CTEST]
# Exits 77 (skipped) where PulseAudio is not installed.
set -euo pipefail
script="$1"
one_slot="$2"
ctest="${3:-ctest}"
for tool in pulseaudio pactl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done

# Short: a socket's path must fit in a socket address, and TMPDIR may be long.
work="$(mktemp -d /tmp/vsa-XXXXXX)"
export VANTOLI_TEST_PULSE_DIR="$work/p"
cleanup() { "$script" --stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
pactl_in() { local dir="$1"; shift; PULSE_SERVER="unix:$dir/native" pactl "$@"; }

"$script" --slots 2 --resource-file "$work/slots.json" || fail "two slots did not start"
dir0="$("$script" --folder 0)"
dir1="$("$script" --folder 1)"
[ "$dir0" = "$VANTOLI_TEST_PULSE_DIR" ] || fail "slot 0 is not the one server ($dir0)"
[ "$dir1" != "$dir0" ] || fail "slot 1 shares slot 0's folder"
[ "$("$script" --socket)" = "$dir0/native" ] || fail "--socket is not slot 0's"
for dir in "$dir0" "$dir1"; do
  [ "$(pactl_in "$dir" get-default-sink 2>/dev/null)" = vantoli_null ] || fail "no null sink as the default in $dir"
done
# Two servers, not two sockets of one: a sink made on one is not on the other.
pactl_in "$dir1" load-module module-null-sink sink_name=only_on_slot1 >/dev/null
if pactl_in "$dir0" list short sinks | grep -q only_on_slot1; then fail "slots 0 and 1 are one server"; fi

# Starting again keeps what runs.
pid1="$(cat "$dir1/vantoli-pulse.pid")"
"$script" --slots 2 --resource-file "$work/slots.json" || fail "a second start failed"
[ "$(cat "$dir1/vantoli-pulse.pid")" = "$pid1" ] || fail "a second start replaced slot 1's server"
pactl_in "$dir1" list short sinks | grep -q only_on_slot1 || fail "a second start lost slot 1's state"

# CTest follows the file: two tests that each need a slot, where each waits until both hold
# theirs (bounded by ctest's timeout) and records what it was handed and whether another test held
# a slot at its start.
ctest_dir="$work/ctest"
mkdir -p "$ctest_dir"
cat >"$ctest_dir/slot.sh" <<'EOF'
#!/usr/bin/env bash
# slot.sh LOG RENDEZVOUS: records the slot, then meets the other test when RENDEZVOUS is "meet".
set -eu
exec 9>>"$1.lock"
flock 9
held=$(grep -c . "$1.holding" 2>/dev/null || true)
echo "$CTEST_RESOURCE_GROUP_0_AUDIO ${held:-0}" >>"$1"
echo x >>"$1.holding"
echo x >>"$1.arrived"
flock -u 9
if [ "$2" = meet ]; then
  while [ "$(grep -c . "$1.arrived")" -lt 2 ]; do sleep 0.05; done
fi
flock 9
sed -i '$d' "$1.holding"
EOF
chmod +x "$ctest_dir/slot.sh"
run_two() {  # run_two SPEC RENDEZVOUS: the lines the two tests recorded, sorted
  rm -f "$ctest_dir/log" "$ctest_dir/log.holding" "$ctest_dir/log.arrived"
  : >"$ctest_dir/log.holding"
  {
    for t in a b; do
      echo "add_test($t \"$ctest_dir/slot.sh\" \"$ctest_dir/log\" \"$2\")"
      echo "set_tests_properties($t PROPERTIES RESOURCE_GROUPS audio:1 TIMEOUT 60)"
    done
  } >"$ctest_dir/CTestTestfile.cmake"
  (cd "$ctest_dir" && "$ctest" -j 2 --resource-spec-file "$1" >"$ctest_dir/ctest.out" 2>&1) || {
    cat "$ctest_dir/ctest.out" >&2
    return 1
  }
  sort "$ctest_dir/log"
}
got="$(run_two "$work/slots.json" meet)" || fail "CTest did not run two tests on the two slots at once"
# They met, so they ran at the same time; each on a slot of its own.
[ "$(printf '%s\n' "$got" | cut -d' ' -f1 | tr '\n' ' ')" = "id:0,slots:1 id:1,slots:1 " ] ||
  fail "the two slots were not handed one to each test: $got"
# A slot holds one test: CTest will not give one test two shares of a server.
mkdir -p "$work/greedy"
echo 'add_test(greedy true)
set_tests_properties(greedy PROPERTIES RESOURCE_GROUPS audio:2)' >"$work/greedy/CTestTestfile.cmake"
if (cd "$work/greedy" && "$ctest" --resource-spec-file "$work/slots.json" >/dev/null 2>&1); then
  fail "CTest put a test on two shares of one slot"
fi
got="$(run_two "$one_slot" alone)" || fail "CTest did not run the tests on the build folder's one slot"
[ "$got" = "$(printf 'id:0,slots:1 0\nid:0,slots:1 0')" ] || fail "with one slot the tests did not take turns on slot 0: $got"

"$script" --stop
for dir in "$dir0" "$dir1"; do
  if pactl_in "$dir" info >/dev/null 2>&1; then fail "the server in $dir still runs after --stop"; fi
done

for bad in "--slots 0" "--slots x" "--folder ../x" "--folder" "--bogus"; do
  # shellcheck disable=SC2086
  if "$script" $bad >/dev/null 2>&1; then fail "'$bad' was taken"; fi
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "start-test-audio slots: all checks passed"
