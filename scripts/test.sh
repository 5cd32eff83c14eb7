#!/usr/bin/env bash
# Sets up what the build and the tests need, then builds and runs every test:
#   target/debug  the debug build with AddressSanitizer, LeakSanitizer and
#                 UndefinedBehaviorSanitizer: unit, integration and end-to-end tests
#                 (GUI and D-Bus tests bring up their own Xvfb and session bus);
#   target/tsan   the suites that need no display, again under ThreadSanitizer;
#   target/fuzz   every libFuzzer target, a short run over its seeds.
# A failing test or any sanitizer report, from a test or from a program a test started,
# fails the run. Arguments go to the first two ctest runs (e.g. -R backend).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh || exit 1
jobs=$(nproc)
# This machine reaches no update server: builds made here ask a loopback address instead.
LOCAL_UPDATE_ENDPOINT="https://127.0.0.1:47113/updates/latest.json"
failed=()

# Sanitizer reports go to files in <tree>/sanitizer-reports, whichever process made them.
run_suite() {
  local tree=$1 && shift
  local reports="$PWD/$tree/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/asan" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$reports/ubsan" \
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$reports/tsan" \
    ctest --test-dir "$tree" --output-on-failure -j "$jobs" "$@" || failed+=("tests in $tree")
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "=== sanitizer report $report"
      cat "$report"
    done
    failed+=("sanitizer reports in $tree/sanitizer-reports")
  fi
}

# build <tree> <target, or all> <cmake options...>; a compiler warning fails the build.
build() {
  local tree=$1 target=$2 && shift 2
  if cmake -S . -B "$tree" -G Ninja -DQUENDA_UPDATE_ENDPOINT="$LOCAL_UPDATE_ENDPOINT" -DQUENDA_WERROR=ON "$@" >/dev/null &&
    cmake --build "$tree" --target "$target"; then
    return 0
  fi
  failed+=("build of $tree")
  return 1
}

build target/debug all -DCMAKE_BUILD_TYPE=Debug -DQUENDA_SANITIZE=address &&
  run_suite target/debug "$@"

build target/tsan all -DCMAKE_BUILD_TYPE=Debug -DQUENDA_SANITIZE=thread &&
  run_suite target/tsan "$@"

# A fuzz target's own exit status carries its sanitizer reports.
CC=clang-16 CXX=clang++-16 build target/fuzz quenda_fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDA_FUZZ=ON &&
  { ctest --test-dir target/fuzz -L fuzz --output-on-failure -j "$jobs" || failed+=("fuzz tests"); }

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "All tests passed."
