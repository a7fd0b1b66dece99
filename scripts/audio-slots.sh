# Sourced by scripts/test.sh and scripts/tsan.sh: starts the test sound servers, one per slot, and
# sets audio_slot_args to the ctest arguments that hand them out (tests/CMakeLists.txt: every test
# that plays takes one slot, CTest's resource "audio").
# A slot a test takes is a server no other test plays on at the same time, so as many playing
# tests run at once as there are slots. VANTOLI_TEST_AUDIO_SLOTS sets how many; by default one per
# two cores, at least two and at most four: a playing test keeps about a core busy (the program or
# the test process decoding and rendering, Xvfb, the sound server, the browser of the pages'
# tests), so one per two cores leaves the other half to the rest of the suite and the servers'
# deadlines met; beyond four the playing tests are no longer the longest chain of the suite.
# Slot 0 is the server every other test and every run by hand uses (PULSE_SERVER below).
# Usage: start_audio_slots BUILD_DIR
start_audio_slots() {
  local build_dir="$1" start="$here/scripts/start-test-audio.sh"
  audio_slot_args=()
  [ -x "$start" ] || return 0
  local slots="${VANTOLI_TEST_AUDIO_SLOTS:-}"
  if [ -z "$slots" ]; then
    slots=$(( $(nproc) / 2 ))
    if [ "$slots" -lt 2 ]; then slots=2; fi
    if [ "$slots" -gt 4 ]; then slots=4; fi
  fi
  local resource_file="$build_dir/audio-slots.json"
  "$start" --slots "$slots" --resource-file "$resource_file"
  export PULSE_SERVER="unix:$("$start" --socket)"
  audio_slot_args=(--resource-spec-file "$resource_file")
}
