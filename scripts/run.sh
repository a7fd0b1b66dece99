#!/usr/bin/env bash
# Builds Vantoli and starts it; arguments are passed to the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The build's progress goes to the standard error stream, so the program's own lines stay alone
# on the standard output. A first build takes minutes; later ones only what changed.
if [ -f "$here/build/build.ninja" ]; then
  echo "Vantoli: bringing the build in $here/build up to date..." >&2
else
  echo "Vantoli: building the program in $here/build; the first build takes several minutes..." >&2
fi
"$here/scripts/build.sh" "$here/build" -DVANTOLI_BUILD_TESTS=OFF -DVANTOLI_BUILD_BENCH=OFF >&2
exec "$here/build/bin/vantoli" "$@"
