#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/ (clang, ASan and UBSan) in build-asan/, the folder
# of the sanitizer suite.
#   fuzz.sh build                        builds every target
#   fuzz.sh run TARGET SECONDS [args]    runs one target for SECONDS on its corpus
#   fuzz.sh smoke SECONDS                builds, then runs every target for SECONDS each, as many at
#                                        once as there are cores (VANTOLI_FUZZ_JOBS)
#   fuzz.sh list                         names the targets
# Extra args go to libFuzzer (for example -runs=10000000 -jobs=2 -workers=2). The committed seeds
# in fuzz/corpus/TARGET stay as they are; what a run learns goes to build-asan/corpus/TARGET, and
# a finding to build-asan/findings/TARGET/. The exit status is not 0 when a run found a fault.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/build-options.sh"
build_dir="$fuzz_build_dir"

targets() {
  for f in "$here"/fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done
}

build() {
  VANTOLI_BUILD_TARGETS=fuzz_targets "$here/scripts/build.sh" "$build_dir" "${build_options[@]}" "${fuzz_options[@]}"
}

# A real run needs the libraries' coverage: a folder CI configured without it is configured again
# with it (the libraries are then built again).
with_coverage() {
  if [ -f "$build_dir/CMakeCache.txt" ] && grep -q '^VANTOLI_FUZZ_COVERAGE:BOOL=OFF$' "$build_dir/CMakeCache.txt"; then
    echo "fuzz.sh: turning the libraries' coverage on in $build_dir (they are built again)" >&2
    cmake -DVANTOLI_FUZZ_COVERAGE=ON "$build_dir" >/dev/null
  fi
}

run() {
  local target="$1" seconds="$2"
  shift 2
  local exe="$build_dir/fuzz/fuzz_$target"
  [ -x "$exe" ] || { echo "fuzz.sh: no target $target (fuzz.sh list)" >&2; exit 2; }
  local corpus="$build_dir/corpus/$target" findings="$build_dir/findings/$target"
  mkdir -p "$corpus" "$findings"
  local seeds=()
  [ -d "$here/fuzz/corpus/$target" ] && seeds=("$here/fuzz/corpus/$target")
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
  # Runs in the findings folder, so crash, leak and time-out files of libFuzzer and its workers
  # land there.
  (cd "$findings" && "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
     -artifact_prefix="$findings/" -print_final_stats=1 -print_funcs=0 "$@" "$corpus" "${seeds[@]}")
}

case "${1:-}" in
  build) with_coverage; build ;;
  list) targets ;;
  run)
    [ $# -ge 3 ] || { echo "usage: $0 run TARGET SECONDS [libFuzzer args]" >&2; exit 2; }
    shift; with_coverage; build; run "$@" ;;
  smoke)
    [ $# -eq 2 ] || { echo "usage: $0 smoke SECONDS" >&2; exit 2; }
    build
    max_jobs=${VANTOLI_FUZZ_JOBS:-$(nproc)}
    rm -f "$build_dir"/fuzz-*.status
    for t in $(targets); do
      while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do wait -n || true; done
      echo "fuzz: $t for $2 s"
      # run in a subshell of its own: a target that cannot run ends that one, not the record.
      (if (run "$t" "$2") >"$build_dir/fuzz-$t.log" 2>&1; then echo 0; else echo $?; fi >"$build_dir/fuzz-$t.status") &
    done
    wait
    failed=()
    for t in $(targets); do
      if [ "$(cat "$build_dir/fuzz-$t.status" 2>/dev/null)" != "0" ]; then
        failed+=("$t")
        tail -40 "$build_dir/fuzz-$t.log" >&2
      fi
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz: findings in ${failed[*]} (see $build_dir/findings/)" >&2
      exit 1
    fi ;;
  *) echo "usage: $0 build | list | run TARGET SECONDS [args] | smoke SECONDS" >&2; exit 2 ;;
esac
