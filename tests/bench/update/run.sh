#!/usr/bin/env bash
# Update download and verification benchmark, by hand:
#   tests/bench/update/run.sh [build-dir] [size-MB] [rounds]
# Serves a signed package from the loopback HTTPS test server and compares, round by round,
#   - the updater's download into memory (alone, with the bytes dropped, and with the
#     signature check it does while streaming) against `curl -o /dev/null` on the same address,
#   - the updater's in-memory verification against `minisign -V`,
# for the prehashed and the legacy signature algorithm. Prints medians. Use a release build
# (default target/release).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$repo/target/release}
size_mb=${2:-200}
rounds=${3:-5}
bench="$build/tests/update_platform/update_bench"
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

echo "package: ${size_mb} MiB, $(nproc) CPUs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
for alg in ED Ed; do
  echo "[$alg signature]"
  "$bench" "$url" "$work/tls/ca.pem" "$work/key.pub" "$work/package.$alg.minisig" "$work/www/package" "$rounds"
done
