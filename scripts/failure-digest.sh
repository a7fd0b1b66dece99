#!/usr/bin/env bash
# Prints what each failing test of the last ctest run reported, from ctest's own logs:
#   failure-digest.sh <Testing/Temporary folder> [lines per test, 40 by default]
set -euo pipefail
dir="$1"
keep="${2:-40}"
failed="$dir/LastTestsFailed.log"
log="$dir/LastTest.log"
[ -f "$failed" ] && [ -f "$log" ] || exit 0
echo "==== what the failing tests reported ===="
while IFS= read -r line; do
  name="${line#*:}"
  [ -n "$name" ] || continue
  echo "---- $name"
  # The test's section of the log, without the audio libraries' device probing, cut to its end.
  awk -v head="Testing: $name" '
    length($0) >= length(head) && substr($0, length($0) - length(head) + 1) == head { on = 1; next }
    on && /^<end of output>/ { exit }
    on { print }
  ' "$log" | grep -v -E '^(ALSA lib |Cannot connect to server|jack server|JackShm|Cannot lock down|.*\[ *OK *\])' | tail -n "$keep"
done < "$failed"
