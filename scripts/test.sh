#!/usr/bin/env bash
# Builds Vantoli with its tests and runs every test.
# --sanitize builds and tests with AddressSanitizer and UndefinedBehaviorSanitizer instead (clang, in
# build-asan/, which also holds the fuzz programs of scripts/fuzz.sh).
# --build-only stops after the build; --no-build runs the tests of a folder already built (CI
# builds one folder while it tests the other).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$here/build-tests"
source "$here/scripts/build-options.sh"
extra=("${build_options[@]}")
do_build=1
do_test=1
for arg in "$@"; do
  case "$arg" in
    --sanitize)
      build_dir="$sanitize_build_dir"
      extra+=("${sanitize_options[@]}")
      export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
      export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" ;;
    --build-only) do_test=0 ;;
    --no-build) do_build=0 ;;
    *) echo "usage: $0 [--sanitize] [--build-only | --no-build]" >&2; exit 2 ;;
  esac
done
if [ "$do_build" = 1 ]; then
  # The benchmarks build with the tests unless VANTOLI_BENCH=0 (CI leaves them out to save time).
  bench=ON
  if [ "${VANTOLI_BENCH:-1}" = "0" ]; then bench=OFF; fi
  "$here/scripts/build.sh" "$build_dir" -DVANTOLI_BUILD_BENCH=$bench "${extra[@]}"
fi
if [ "$do_test" = 0 ]; then exit 0; fi
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "test.sh: $build_dir is not built (run without --no-build)" >&2
  exit 2
fi
source "$here/scripts/audio-slots.sh"
start_audio_slots "$build_dir"
# The browser tests' driver, pinned by its lock file; installed again only when that changes.
web="$here/tests/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
cd "$build_dir"
# No test is run twice: one that fails only sometimes has a race to find, not to hide.
# Most tests wait on a program, a server or the sound server rather than compute, so CTest runs at
# least four at once even on a machine of two cores; the tests that play start first (their cost,
# tests/CMakeLists.txt), as many at once as there are sound servers, beside the rest.
jobs=${VANTOLI_TEST_JOBS:-$(nproc)}
if [ -z "${VANTOLI_TEST_JOBS:-}" ] && [ "$jobs" -lt 4 ]; then jobs=4; fi
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 "${audio_slot_args[@]}" || status=$?
if [ "$status" -ne 0 ]; then
  # The output of a failing test scrolls away among a thousand others, and a log often keeps only
  # the end: each failing test's own report is repeated here, without the sound libraries' chatter.
  "$here/scripts/failure-digest.sh" Testing/Temporary || true
fi
exit "$status"
