#!/usr/bin/env bash
# Builds the release configuration, runs the demo once (it must end cleanly), then runs
# every test of the default run (unit, end-to-end and fuzz-corpus replays; the labels
# "slow", "crash-long" and "fuzz" are left out); then builds the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (the "asan" preset) and runs it again;
# last, the Windows build and its tests under wine (tools/test-windows.sh). python3 runs
# the Python client of docs/game-integration.md; hyperfine and GNU time the tiny run of
# bench/process_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-deps.sh inotify-tools python3 hyperfine time
jobs=$(./tools/cpu-count.sh)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
if ! ./tools/demo.sh >build/release/demo.log 2>&1; then
  cat build/release/demo.log
  echo "the demo failed" >&2
  exit 1
fi
echo "demo: passed (log in build/release/demo.log)"
ctest --preset release -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
./tools/test-windows.sh
