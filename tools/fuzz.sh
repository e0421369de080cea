#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang 14, libFuzzer, ASan and UBSan) and
# runs every target for SECONDS (default 60) on a copy of its corpus; inputs that reach
# new coverage are merged back into the corpus folders in the repository. The default
# test run of every other build replays those corpora (the *_corpus tests).
# Usage: tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(./tools/cpu-count.sh)
[ "$jobs" -le 6 ] || jobs=6
./tools/setup-deps.sh
cmake --preset fuzz -DKBO_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "$jobs" --target kbo_fuzzers
ctest --preset fuzz -j "$jobs"
