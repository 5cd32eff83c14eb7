#!/usr/bin/env bash
# Benchmarks the embedded asset table over a synthetic front end shaped like the real one.
# usage: bash tests/bench/assets/run.sh [rounds, default 9]   (prints a report; leaves target/bench-assets)
# For goal figures run it on a quiet machine, or pinned: taskset -c 6 bash tests/bench/assets/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
build="$repo/target/bench-assets"
work=$(mktemp -d /tmp/quenda-asset-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

echo "== synthetic front end"
python3 "$here/make_frontend.py" "$work/frontend"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUENDA_BENCH_FRONTEND_DIR="$work/frontend" >/dev/null
cmake --build "$build" --target quenda_asset_gen >/dev/null

echo "== generator (quenda_asset_gen alone, 3 runs: wall s, user+sys s, max RSS KB)"
for i in 1 2 3; do
  /usr/bin/time -f "   %e s wall, %U+%S s cpu, %M KB" "$build/quenda_asset_gen" "$work/frontend" "$work/gen" site
done

echo "== build of the embedding library (generate + compile the table + assemble the blob)"
touch "$build/generated/assets/quenda_bench_assets/files.txt"  # always regenerate
start=$(now)
cmake --build "$build" --target quenda_bench_assets >/dev/null
echo "   $(elapsed "$start" "$(now)") s wall"
touch "$build/generated/assets/quenda_bench_assets/quenda_bench_assets.cpp"
start=$(now)
cmake --build "$build" --target quenda_bench_assets >/dev/null
echo "   compiling the generated table alone: $(elapsed "$start" "$(now)") s wall"
echo "   generated table source: $(wc -c <"$build/generated/assets/quenda_bench_assets/quenda_bench_assets.cpp") bytes"

cmake --build "$build" >/dev/null
echo "== executable size growth (sections of the embedding library's objects)"
size -t "$build"/CMakeFiles/quenda_bench_assets.dir/generated/assets/quenda_bench_assets/*.o 2>/dev/null \
  | sed 's/^/   /' | tail -n 3 || true
echo "   blob file: $(stat -c %s "$build/generated/assets/quenda_bench_assets/quenda_bench_assets.bin") bytes"

echo "== run time"
"$build/quenda_asset_bench" "${1:-9}" | sed 's/^/   /'
