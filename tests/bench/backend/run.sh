#!/usr/bin/env bash
# Builds the supervisor benchmarks in the release tree and prints their report.
#   tests/bench/backend/run.sh [drain bytes] [restart rounds] [health period ms]   (DRAIN_ROUNDS=7)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${QUENDA_BENCH_BUILD:-$root/target/release}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target backend_drain_bench backend_restart_bench >/dev/null
bench="$build/tests/bench/backend"
# Typical logs, then the best case of identical lines.
for data in typical identical; do
  "$bench/backend_drain_bench" "${1:-1000000000}" "$data" "${DRAIN_ROUNDS:-7}"
  echo
done
"$bench/backend_restart_bench" "$root" "${2:-10}" "${3:-5000}" 2>/dev/null
