#!/usr/bin/env bash
# Update download and verification benchmark, by hand:
#   tests/bench/update/run.sh [build-dir] [size-MB] [rounds]
# Serves a signed package from the loopback HTTPS test server and compares, in the same run,
#   - the updater's download into memory (alone, and with the signature check it does while
#     streaming) against the curl command-line tool on the same address (to /dev/null and to
#     a file),
#   - the updater's in-memory verification against `minisign -V`, for the prehashed and the
#     legacy algorithm.
# Medians of the rounds. Use a release build (default target/release).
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

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
TIMEFORMAT=%R

echo "package: ${size_mb} MiB, rounds: $rounds, $(nproc) CPUs"
for alg in ED Ed; do
  sig="$work/package.$alg.minisig"
  ours=$("$bench" "$url" "$work/tls/ca.pem" "$work/key.pub" "$sig" "$work/www/package" "$rounds")
  curl_times=$(for _ in $(seq "$rounds"); do
    curl -sS --fail --cacert "$work/tls/ca.pem" -o /dev/null -w '%{time_total}\n' "$url"; done | median)
  curl_file_times=$(for _ in $(seq "$rounds"); do
    curl -sS --fail --cacert "$work/tls/ca.pem" -o "$work/download" -w '%{time_total}\n' "$url"; rm -f "$work/download"; done | median)
  minisign_times=$(for _ in $(seq "$rounds"); do
    { time minisign -V -q -p "$work/key.pub" -m "$work/www/package" -x "$sig" >/dev/null; } 2>&1; done | median)
  echo "[$alg] $ours" | sed 's/\n/ /'
  echo "[$alg] curl download  $curl_times s (to /dev/null), $curl_file_times s (to a file)"
  echo "[$alg] minisign -V    $minisign_times s"
done
