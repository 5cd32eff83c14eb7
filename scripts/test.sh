#!/usr/bin/env bash
# Sets up what the build and the tests need, builds everything (debug) and runs every test.
# GUI and D-Bus tests bring up their own Xvfb and session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B target/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build target/debug
ctest --test-dir target/debug --output-on-failure -j "$(nproc)" "$@"
