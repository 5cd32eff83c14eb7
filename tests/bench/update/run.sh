#!/usr/bin/env bash
# Update download benchmark, by hand:
#   tests/bench/update/run.sh [build-dir] [size-MB] [rounds]
# Serves a signed package from the loopback HTTPS test server and compares, in interleaved
# rounds, the program's own download (Updater::download: transfer, hashing and signature check)
# against `curl -o /dev/null` on the same address, for the prehashed ("ED") and the legacy ("Ed")
# signature, and the in-memory verification against `minisign -V`. Prints each round, the
# median and range of every ratio, and the load average. Use a release build (default
# target/release); on a busy machine, run it under `taskset -c <cpus>` for steadier figures.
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
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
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
  "$work/www/package" "$rounds"
