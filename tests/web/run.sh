#!/usr/bin/env bash
# Runs the browser tests: headless Chromium, driven by puppeteer-core, against the built program.
# Usage: run.sh PROGRAM ARTIFACT_DIR PAGES_DIR (the pages as built, with their script put in).
# Exits 77 (skipped) when the program is not built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$1"
artifacts="$2"
pages="$3"
if [ ! -x "$program" ]; then
  echo "web tests skipped: the program $program is not built"
  exit 77
fi
for tool in node chromium ffmpeg pactl parec; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "web tests: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  echo "web tests: puppeteer-core is missing: run 'npm ci' in $here (scripts/test.sh does)" >&2
  exit 1
fi
# A sound server of its own when CTest handed one (its resource "audio": CTEST_RESOURCE_GROUP_0 is
# "audio", CTEST_RESOURCE_GROUP_0_AUDIO "id:<slot>,slots:1"): the pages' sinks, recorders and
# programs go there. A slot other than 0 must answer; run by hand, the pages take slot 0.
if [ -n "${CTEST_RESOURCE_GROUP_COUNT:-}" ] && [ "${CTEST_RESOURCE_GROUP_0:-}" = audio ]; then
  given="${CTEST_RESOURCE_GROUP_0_AUDIO:-}"
  slot="${given#id:}"
  slot="${slot%,slots:1}"
  if ! dir="$("$here/../../scripts/start-test-audio.sh" --folder "$slot")"; then
    echo "web tests: CTest handed the sound server '$given', which is no slot of scripts/start-test-audio.sh" >&2
    exit 1
  fi
  if [ "$slot" != 0 ] && ! PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then
    echo "web tests: CTest handed sound server slot $slot, but no server answers in $dir" \
      "(scripts/start-test-audio.sh --slots N starts them)" >&2
    exit 1
  fi
  export VANTOLI_TEST_PULSE_DIR="$dir" PULSE_SERVER="unix:$dir/native"
  unset CTEST_RESOURCE_GROUP_COUNT CTEST_RESOURCE_GROUP_0 CTEST_RESOURCE_GROUP_0_AUDIO
fi
export VANTOLI_PROGRAM="$program" VANTOLI_WEB_ARTIFACT_DIR="$artifacts" VANTOLI_WEB_PAGES_DIR="$pages"
cd "$here"
exec node --test ./*.test.mjs
