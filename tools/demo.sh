#!/usr/bin/env bash
# The demo: the development loop as a studio and a player meet it.
#  1. build the launcher, the publisher tool and the demo game;
#  2. publish release 1 of the demo game into feed/ and set up dist/ (tools/release.sh);
#  3. run the launcher built in build/release: the development layout makes it work on
#     dist/, its local update server serves feed/; it installs release 1, starts the
#     game and confirms it once the game has connected to its server;
#  4. publish release 2 with one changed asset and run again: only the changed object
#     is fetched, everything else is copied from the installed release 1.
# feed/ and dist/ are the project's development feed and installation (not in git);
# the demo starts both afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-deps.sh inotify-tools
cmake --preset release >/dev/null
cmake --build --preset release -j "$(./tools/cpu-count.sh)"

rm -rf feed dist
work=$(mktemp -d)
watcher=""
trap '[ -n "$watcher" ] && kill "$watcher" 2>/dev/null; rm -rf "$work"' EXIT

# Records which objects of the feed are opened (only the launcher's local server opens
# them once the publisher is done).
watch_objects() {
  inotifywait -q -m -e open --format '%f' feed/objects >"$work/opened" 2>/dev/null &
  watcher=$!
  sleep 0.3
}
stop_watch() {
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  watcher=""
}

play() {
  local round=$1
  echo
  echo "=== $round: the player starts build/release/KeltoBrimleOskavane.exe"
  watch_objects
  set +e
  KBO_HEADLESS=1 ./build/release/KeltoBrimleOskavane.exe
  code=$?
  set -e
  stop_watch
  echo "exit code: $code"
  echo "objects fetched from the feed: $(sort -u "$work/opened" | grep -c . || true) of $(ls feed/objects | wc -l)"
  echo "--- dist/launcher.log"
  cat dist/launcher.log
  echo "--- dist/state.json"
  cat dist/state.json
  echo
  [ "$code" -eq 0 ] || { echo "demo: the launcher ended with $code" >&2; exit 1; }
}

echo "=== publishing release 1"
./tools/release.sh
play "release 1"

echo "=== publishing release 2 with one changed asset"
cp -R demo/assets "$work/assets"
printf 'Willkommen in Brimle! Jetzt mit Hafenfest.\n' >"$work/assets/text/welcome.txt"
./tools/release.sh --assets "$work/assets"
play "release 2"
echo "versions installed: $(ls dist/versions | tr '\n' ' ')"
