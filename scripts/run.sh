#!/usr/bin/env bash
# Sets up what the program needs, builds it (release) and runs it with the stand-in front end
# and backend. Without a display it runs under Xvfb and saves a screenshot now and then.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
# This machine reaches no update server: builds made here ask a loopback address instead.
LOCAL_UPDATE_ENDPOINT="https://127.0.0.1:47113/updates/latest.json"
cmake -S . -B target/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUENDA_UPDATE_ENDPOINT="$LOCAL_UPDATE_ENDPOINT" >/dev/null
cmake --build target/release --target quenda-code quenda_resources

if [ -n "${DISPLAY:-}" ]; then
  exec target/release/quenda-code "$@"
fi

echo "No display: running under Xvfb (screenshots in target/release/screenshot.png every 5 s; Ctrl+C ends)."
exec tests/support/run-gui.sh bash -c '
  target/release/quenda-code "$@" &
  app=$!
  trap "kill $app 2>/dev/null" INT TERM
  while kill -0 $app 2>/dev/null; do
    sleep 5
    import -window root target/release/screenshot.png 2>/dev/null || true
  done
  wait $app' quenda "$@"
