#!/usr/bin/env bash
# Installs what is missing, then configures and builds. Usage: build.sh BUILD_DIR [cmake args...]
# VANTOLI_BUILD_TARGETS names targets to build instead of all; VANTOLI_BUILD_JOBS caps the jobs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"; shift
"$here/scripts/install-deps.sh"
# Paths inside the tree are hashed relative to it, so a clone in another folder reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Precompiled headers: ccache reuses objects built with them only with this sloppiness.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$here" -B "$build_dir" -G Ninja "$@" >/dev/null
fi
jobs=${VANTOLI_BUILD_JOBS:-$(nproc)}
# Qt-heavy sources take about 1 GiB each to compile; keep the job count within memory.
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1200000 ))
if [ "$mem_jobs" -ge 1 ] && [ "$mem_jobs" -lt "$jobs" ]; then jobs=$mem_jobs; fi
targets=()
for t in ${VANTOLI_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$jobs" "${targets[@]}" -- -k 0
