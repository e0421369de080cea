#!/usr/bin/env bash
# Builds the release configuration and runs every test of the default run
# (unit, end-to-end and fuzz-corpus replays; the "slow" label is left out).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-deps.sh
jobs=$(nproc)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
