#!/usr/bin/env bash
# Start-up time, memory and bridge round trip: the shell against a bare WebKitGTK window
# loading the same page, in interleaved rounds in the same environment.
# Usage: tests/bench/shell/run.sh [build dir, default target/release] [rounds, default 7]
# For goal figures run it on a quiet machine, or pinned: taskset -c 4-7 tests/bench/shell/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../../target/release}" && pwd)
exec "$here/../../support/run-gui.sh" python3 "$here/bench.py" "$build" "${2:-7}"
