#!/usr/bin/env bash
# docs/game-integration.md as a game developer uses it: its C++ client is the demo's
# client, and its smoke-mode example, run as it stands, makes the launcher confirm
# both that client and the page's Python client.
#   game_integration_test.sh BUILD_DIR [DOCUMENT]   (default: the repository's page)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
doc=${2:-$source_dir/docs/game-integration.md}
. "$here/examples.sh"

export PATH="$build:$PATH"

tmp=$(mktemp -d)
trap 'doc_cleanup; rm -rf "$tmp"' EXIT

doc_example "$doc" demo/client.cpp >"$tmp/client.cpp"
cmp -s "$tmp/client.cpp" "$source_dir/demo/client.cpp" || {
  echo "the C++ client of $doc is not demo/client.cpp:"; diff "$tmp/client.cpp" "$source_dir/demo/client.cpp" || true; exit 1; }
doc_example "$doc" client.py >"$tmp/client.py"
doc_example "$doc" smoke >"$tmp/smoke.sh"

# A release folder as the page describes it, with CLIENT as the game client; then the
# page's smoke example in an empty folder (the launcher's own limits end a client that
# never connects, and doc_cleanup whatever is left).
confirm() {  # NAME CLIENT
  local dir="$tmp/$1" code=0
  mkdir -p "$dir/mygame"
  cp "$build/KeltoBrimleOskavane.exe" "$build/demo/brimle-server.exe" "$dir/mygame/"
  cp "$2" "$dir/mygame/kelto-brimle-oskavane.exe"
  chmod 0755 "$dir/mygame/kelto-brimle-oskavane.exe"
  cp -R "$source_dir/demo/assets" "$dir/mygame/assets"
  doc_run "$dir" "$tmp/smoke.sh" "$dir/out.txt" || code=$?
  if [ "$code" -ne 0 ] || ! grep -qx 'Spiel beendet (Code 0).' "$dir/install/launcher.log"; then
    echo "$1: the smoke example ended with $code"; cat "$dir/out.txt"
    [ -f "$dir/install/launcher.log" ] && cat "$dir/install/launcher.log"
    exit 1
  fi
  echo "$1: confirmed by the launcher"
}

confirm cpp-client "$build/demo/kelto-brimle-oskavane.exe"
confirm python-client "$tmp/client.py"
echo "game integration examples: both clients confirmed from the page's own text"
