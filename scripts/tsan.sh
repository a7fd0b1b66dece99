#!/usr/bin/env bash
# The suite under ThreadSanitizer, in build-tsan/ (the normal compiler, no benchmarks).
#   scripts/tsan.sh build             configure (once) and build
#   scripts/tsan.sh test [ctest args] build, then run the suite; every report goes to the test's log
#   scripts/tsan.sh drive [SECONDS]   build, then drive the real program through its browser remote
#                                     (scripts/tsan-drive.mjs, 300 s by default); its reports go to
#                                     build-tsan/drive/program.err
#   scripts/tsan.sh env               print what a run sets (eval it to run one program or the app)
# tests/support/tsan.supp leaves out what libraries built without the sanitizer do (Qt, FFmpeg,
# PulseAudio, libstdc++'s exception references), each with its reason; nothing of our own code. A run goes on after a report
# (halt_on_error=0), so one run lists them all; a test with a report fails (exitcode 66).
# Every run preloads tests/support/tsan_preload.c, which covers two gaps of GCC 12's runtime:
# without it each QProcess start blinds the sanitizer to the starting thread's locks and joins,
# and a timed mutex taken with a deadline goes unseen; both flood a run with false reports.
# Not part of CI: the build and the suite take several times as long as the normal ones.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VANTOLI_TSAN_BUILD_DIR:-$here/build-tsan}"
supp="$here/tests/support/tsan.supp"
tsan_options="halt_on_error=0 second_deadlock_stack=1 history_size=4 suppressions=$supp"
shim="$build_dir/lib/libtsan_preload.so"

case "${1:-test}" in
  env) echo "export TSAN_OPTIONS='$tsan_options' LD_PRELOAD='$shim'"; exit 0 ;;
  build|test|drive) ;;
  *) echo "usage: $0 build|test [ctest args]|drive [seconds]|env" >&2; exit 2 ;;
esac
mode="${1:-test}"
[ $# -gt 0 ] && shift

# Programs built with the sanitizer also run during the build (the icon renderer draws the
# interface's art): without the options their reports inside Qt, which the suppressions name,
# would fail those build steps.
export TSAN_OPTIONS="$tsan_options"

line_tables=()
if [ "${VANTOLI_LINE_TABLES:-0}" = "1" ]; then line_tables+=(-DVANTOLI_LINE_TABLES=ON); fi
# No -Werror: GCC warns that TSan does not see atomic_thread_fence, which Qt's headers use.
"$here/scripts/build.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DVANTOLI_BUILD_BENCH=OFF "${line_tables[@]}"
mkdir -p "$(dirname "$shim")"
cc -shared -fPIC -O2 -Wall -Wextra -Werror "$here/tests/support/tsan_preload.c" -o "$shim" -ldl
[ "$mode" = build ] && exit 0

source "$here/scripts/audio-slots.sh"
start_audio_slots "$build_dir"
web="$here/tests/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
export LD_PRELOAD="$shim"
if [ "$mode" = drive ]; then
  rm -rf "$build_dir/drive"
  exec node "$here/scripts/tsan-drive.mjs" "$build_dir/bin/vantoli" "${1:-300}" "$build_dir/drive"
fi
cd "$build_dir"
status=0
ctest --output-on-failure -j "${VANTOLI_TEST_JOBS:-3}" --timeout 1800 "${audio_slot_args[@]}" "$@" || status=$?
reports=$(grep -c "^WARNING: ThreadSanitizer" Testing/Temporary/LastTest.log || true)
echo "ThreadSanitizer reports: $reports (in $build_dir/Testing/Temporary/LastTest.log)" >&2
exit "$status"
