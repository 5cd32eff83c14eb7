#!/usr/bin/env bash
# Update download benchmark, by hand:
#   tests/bench/update/run.sh [build-dir] [size-MB] [rounds]
# Serves a signed package from the loopback HTTPS test server and compares, in interleaved
# rounds, the program's own download (Updater::download: transfer, hashing and signature check,
# the package kept in memory) against what a user runs by hand, `curl -o <file>` then
# `minisign -Vm <file>`, and against `curl -o /dev/null`, warm and cold (see update_bench.cpp).
# Prints each round, the median and range of every time and ratio, CPU seconds, the load and
# whether the goal is met. Use a release build (default target/release); on a busy machine, run
# it under `taskset -c <cpus>` for steadier figures.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$repo/target/release}
size_mb=${2:-200}
rounds=${3:-7}
bench="$build/tests/bench/update/update_bench"
[ -x "$bench" ] || { echo "missing $bench: build the tree first" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/quenda-update-bench.XXXXXX")
server_pid=""
# Ends the server this script started; the script's own exit status stays (waiting on the
# server it has just ended would give 143).
cleanup() {
  local status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

bash "$repo/tests/support/https_make_certs.sh" "$work/tls"
mkdir -p "$work/www"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/www/package"
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/www/package" -x "$work/package.ED.minisig" >/dev/null
minisign -S -l -s "$work/key.sec" -m "$work/www/package" -x "$work/package.Ed.minisig" >/dev/null

"$python" "$repo/tests/support/https_server.py" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
  --root "$work/www" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.05; done
url="https://127.0.0.1:$(awk '{print $2}' "$work/port")/files/package"

"$bench" "$url" "$work/tls/ca.pem" "$work/key.pub" "$work/package.ED.minisig" "$work/package.Ed.minisig" \
  "$work/www/package" "$rounds" "$work"
