#!/usr/bin/env bash
# Builds the release configuration and runs every test of the default run (unit,
# end-to-end and fuzz-corpus replays; the labels "slow", "crash-long" and "fuzz" are left
# out), then builds the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (the "asan" preset) and runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-deps.sh
jobs=$(nproc)
for preset in release asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
