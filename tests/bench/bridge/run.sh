#!/usr/bin/env bash
# What one oversized bridge call costs the shell: a 60 MB message sent straight to the bridge's
# relay, with a small call right behind it, and the largest calls the bridge accepts.
# Usage: tests/bench/bridge/run.sh [build dir, default target/release] [rounds, default 5]
#        [a build to compare with, e.g. of an earlier commit; the rounds alternate]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
builds=("$(cd "${1:-$here/../../../target/release}" && pwd)")
[ -n "${3:-}" ] && builds+=("$(cd "$3" && pwd)")
exec "$here/../../support/run-gui.sh" python3 "$here/bench.py" "${2:-5}" "${builds[@]}"
