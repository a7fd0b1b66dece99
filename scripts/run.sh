#!/usr/bin/env bash
# Builds Vantoli and starts it; arguments are passed to the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/build.sh" "$here/build" -DVANTOLI_BUILD_TESTS=OFF -DVANTOLI_BUILD_BENCH=OFF >/dev/null
exec "$here/build/bin/vantoli" "$@"
