#!/usr/bin/env bash
# Benchmarks the embedded asset table and the program's asset requests over a synthetic front
# end shaped like the real one: the generator and the build of the table, the table against the
# files on disk (in one process), then the requests as the program serves them in a real web view
# against a bare WebKitGTK window serving the decoded files (under Xvfb).
# usage: bash tests/bench/assets/run.sh [rounds, default 9]
#   (prints a report; leaves target/bench-assets, a release build with the synthetic front end)
# For goal figures run it on a quiet machine, or pinned: taskset -c 4-7 bash tests/bench/assets/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
build="$repo/target/bench-assets"
frontend="$build/frontend"
rounds="${1:-9}"
work=$(mktemp -d /tmp/quenda-asset-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

echo "== synthetic front end"
rm -rf "$frontend" && mkdir -p "$build"
python3 "$here/make_frontend.py" "$frontend"

# The whole program, built for release against the synthetic front end; a loopback update
# address, as the test builds have, so that no request leaves the machine.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDA_BENCH_FRONTEND_DIR="$frontend" \
  -DQUENDA_UPDATE_ENDPOINT="https://127.0.0.1:47113/updates/latest.json" >/dev/null
cmake --build "$build" --target quenda_asset_gen >/dev/null
gen=$(find "$build" -maxdepth 3 -type f -name quenda_asset_gen | head -n 1)
table="$build/generated/assets/quenda_bench_frontend_assets/quenda_bench_frontend_assets"

echo "== generator (quenda_asset_gen alone, 3 runs: wall s, user+sys s, max RSS KB)"
for i in 1 2 3; do
  /usr/bin/time -f "   %e s wall, %U+%S s cpu, %M KB" "$gen" "$frontend" "$work/gen" site
done

echo "== build of the embedding library (generate + compile the table + assemble the blob)"
cmake --build "$build" --target quenda_bench_frontend_assets >/dev/null
touch "$build/generated/assets/quenda_bench_frontend_assets/files.txt"  # always regenerate
start=$(now)
cmake --build "$build" --target quenda_bench_frontend_assets >/dev/null
echo "   $(elapsed "$start" "$(now)") s wall"
touch "$table.cpp"
start=$(now)
cmake --build "$build" --target quenda_bench_frontend_assets >/dev/null
echo "   compiling the generated table alone: $(elapsed "$start" "$(now)") s wall"
echo "   generated table source: $(wc -c <"$table.cpp") bytes"

cmake --build "$build" --target quenda_asset_bench quenda-code-asset-bench bare-asset-window quenda_asset_probe \
  >/dev/null
echo "== executable size growth (sections of the embedding library's objects)"
find "$build" -path "*quenda_bench_frontend_assets.dir*" -name "*.o" -exec size -t {} + \
  2>/dev/null | sed 's/^/   /' | tail -n 3 || true
echo "   blob file: $(stat -c %s "$table.bin") bytes"

echo "== the table in one process: lookups, and an answer made against the file read"
"$build/tests/bench/assets/quenda_asset_bench" "$rounds" | sed 's/^/   /'

echo "== requests as the program serves them, in a real web view"
"$repo/tests/support/run-gui.sh" python3 "$here/window_bench.py" "$build" "$frontend" "$rounds" | sed 's/^/   /'
