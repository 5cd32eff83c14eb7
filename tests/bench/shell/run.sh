#!/usr/bin/env bash
# Start-up time, resident memory and bridge round trip: the shell against a bare WebKitGTK
# window loading the same page, in the same run and environment.
# Usage: tests/bench/shell/run.sh [build dir, default target/release] [runs, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../../target/release}" && pwd)
exec "$here/../../support/run-gui.sh" python3 "$here/bench.py" "$build" "${2:-5}"
