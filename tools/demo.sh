#!/usr/bin/env bash
# Builds the launcher and runs it the way a player would, on a sample installation
# in a temporary folder, then shows its exit code and the log it left.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target KeltoBrimleOskavane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/release/KeltoBrimleOskavane.exe "$work/"
set +e
KBO_HEADLESS=1 "$work/KeltoBrimleOskavane.exe" --smoke
code=$?
set -e
echo "exit code: $code"
echo "--- launcher.log"
cat "$work/launcher.log" 2>/dev/null || echo "(no log)"
