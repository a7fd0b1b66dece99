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
export VANTOLI_PROGRAM="$program" VANTOLI_WEB_ARTIFACT_DIR="$artifacts" VANTOLI_WEB_PAGES_DIR="$pages"
cd "$here"
exec node --test ./*.test.mjs
