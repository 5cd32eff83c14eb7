#!/usr/bin/env bash
# Sets up what the build and the tests need, builds everything (debug) and runs every test.
# GUI and D-Bus tests bring up their own Xvfb and session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
# This machine reaches no update server: builds made here ask a loopback address instead.
LOCAL_UPDATE_ENDPOINT="https://127.0.0.1:47113/updates/latest.json"
cmake -S . -B target/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUENDA_UPDATE_ENDPOINT="$LOCAL_UPDATE_ENDPOINT" >/dev/null
cmake --build target/debug
ctest --test-dir target/debug --output-on-failure -j "$(nproc)" "$@"

# Every fuzz target (libFuzzer, clang) for a short run over its seeds.
CC=clang-16 CXX=clang++-16 cmake -S . -B target/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENDA_FUZZ=ON -DQUENDA_UPDATE_ENDPOINT="$LOCAL_UPDATE_ENDPOINT" >/dev/null
cmake --build target/fuzz --target quenda_fuzz
ctest --test-dir target/fuzz -L fuzz -j 2 --output-on-failure
