#!/usr/bin/env bash
# The demo of tools/demo.sh on the Windows side, under wine, with the Windows build:
#  1. kbo-release.exe makes a key, publishes release 1 of the demo game (the launcher,
#     demo/kelto-brimle-oskavane.exe and demo/brimle-server.exe of the build) into a feed
#     folder and sets up the installation beside it, with the calls of tools/Release.ps1
#     (which cannot run here: there is no PowerShell);
#  2. the installed launcher installs release 1 from its local update server, starts the
#     game client, which starts its server and connects to it, and confirms the version;
#  3. release 2 with one changed asset: the launcher fetches exactly that one object and
#     copies the rest from release 1.
# Every outcome is checked: exit codes, launcher.log, state.json, the objects fetched.
# Runs inside the wine session of tools/test-windows.sh (WINEPREFIX, wineserver).
#   tools/demo-windows.sh [BUILD_DIR]   (default build/windows; the run stays in the wine
#   prefix's temporary folder, C:\users\<user>\Temp\kbo-demo-run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}
build=$(cd "$build" && pwd)
./tools/setup-deps.sh inotify-tools >/dev/null

# One launcher run never takes more than a few seconds here; this only ends a hang.
readonly run_limit_s=300
tool="$build/kbo-release.exe"
launcher="$build/KeltoBrimleOskavane.exe"
for f in "$tool" "$launcher" "$build/demo/kelto-brimle-oskavane.exe" "$build/demo/brimle-server.exe"; do
  [ -f "$f" ] || { echo "demo-windows: $f is missing; build the windows preset first" >&2; exit 1; }
done

# In wine's own temporary folder: every folder above an installation is judged, and wine
# shows a Unix folder such as /tmp (Z:\tmp), where this checkout may lie, as open to
# everyone.
run="$(winepath -u "$(wine cmd /c echo %TEMP% </dev/null | tr -d '\r')")/kbo-demo-run"
rm -rf "$run"
mkdir -p "$run"
watcher=""
trap '[ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true' EXIT

# The Windows form of a path, as a Windows shell would pass it.
win() { winepath -w "$1" 2>/dev/null; }
fail() { echo "demo-windows: $*" >&2; exit 1; }
# kbo-release.exe with its exit code checked, as tools/Release.ps1's Invoke-Tool does.
release_tool() {
  local out
  out=$(wine "$tool" "$@" </dev/null) || fail "kbo-release $1 failed with exit code $?"
  printf '%s\n' "$out" | tr -d '\r'
}

key="$run/dev-key/secret.key"
feed="$run/feed"
dist="$run/dist"
# The steps of tools/Release.ps1, each with the same kbo-release call: a development key
# on first use, its public key, the release folder published as the feed's next release,
# and the installation set up on the first round and its launcher refreshed after that.
if [ ! -f "$key" ]; then
  mkdir -p "$(dirname "$key")"
  release_tool keygen --secret "$(win "$key")" >/dev/null
fi
public_key=$(release_tool pubkey --secret "$(win "$key")")

# publish ROUND ASSETS
publish() {
  local round=$1 assets=$2 release="$run/release-$1"
  mkdir -p "$release"
  cp "$launcher" "$build/demo/kelto-brimle-oskavane.exe" "$build/demo/brimle-server.exe" "$release/"
  cp -R "$assets" "$release/assets"
  release_tool publish --release "$(win "$release")" --feed "$(win "$feed")" --channel dev --next-version \
    --secret "$(win "$key")"
  rm -rf "$release"
  release_tool init --refresh-launcher --install "$(win "$dist")" --channel dev --public-key "$public_key" \
    --feed-local feed --minimum-from-feed "$(win "$feed")" --launcher "$(win "$launcher")"
  cmp -s "$launcher" "$dist/KeltoBrimleOskavane.exe" || fail "dist\\KeltoBrimleOskavane.exe is not the build's launcher"
}

# play ROUND: the player starts the installed launcher; prints and records what it did.
play() {
  local round=$1
  echo
  echo "=== release $round: the player starts dist\\KeltoBrimleOskavane.exe under wine"
  inotifywait -m -e open --format '%f' "$feed/objects" >"$run/opened-$round" 2>"$run/watch-$round" &
  watcher=$!
  # Opens are counted only once the watch stands.
  for _ in $(seq 100); do
    grep -q 'Watches established' "$run/watch-$round" && break
    kill -0 "$watcher" 2>/dev/null || fail "inotifywait ended: $(cat "$run/watch-$round")"
    sleep 0.1
  done
  grep -q 'Watches established' "$run/watch-$round" || fail "the watch on feed\\objects did not start"
  set +e
  (cd "$run" && KBO_HEADLESS=1 timeout -k 10 "$run_limit_s" wine "$(win "$dist/KeltoBrimleOskavane.exe")" \
    </dev/null >"$run/output-$round.txt" 2>&1)
  code=$?
  set -e
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  watcher=""
  fetched=$(sort -u "$run/opened-$round" | grep -c . || true)
  echo "exit code: $code"
  echo "objects fetched from the feed: $fetched of $(ls "$feed/objects" | wc -l)"
  echo "--- output of the launcher and the game"
  tr -d '\r' <"$run/output-$round.txt"
  echo "--- dist\\launcher.log"
  cat "$dist/launcher.log"
  echo "--- dist\\state.json"
  cat "$dist/state.json"
  echo
  [ "$code" -eq 0 ] || fail "the launcher ended with $code in round $round"
}

# The manifest digest that names a release in state.json, and the nonce of its folder.
release_sha() { sha256sum "$1" | cut -d ' ' -f 1; }
nonce_of() {
  local dirs=("$dist"/versions/v"$1"-*)
  [ "${#dirs[@]}" -eq 1 ] && [ -d "${dirs[0]}" ] || fail "not exactly one folder for version $1 in dist\\versions"
  basename "${dirs[0]}" | sed "s/^v$1-//"
}
id_json() { printf '{\n      "version": %s,\n      "sha256": "%s"\n    }' "$1" "$2"; }
installed_json() { printf '{\n    "id": %s,\n    "nonce": "%s"\n  }' "$(id_json "$1" "$2")" "$3"; }
# expect_state HIGHEST_VERSION HIGHEST_SHA ACTIVE_INSTALLED PREVIOUS_INSTALLED_OR_null
expect_state() {
  local want
  want=$(printf '{\n  "format": 1,\n  "channel": "dev",\n  "highest": {\n    "version": %s,\n    "sha256": "%s"\n  },\n  "active": %s,\n  "previous": %s,\n  "pending": null,\n  "rejected": false\n}' \
    "$1" "$2" "$3" "$4")
  [ "$(cat "$dist/state.json")" = "$want" ] || { printf 'expected state.json:\n%s\n' "$want" >&2; fail "state.json differs"; }
}
expect_log() {
  local want
  want=$(printf 'Kelto Brimle Oskavane\n'; printf '%s\n' "$@")
  [ "$(cat "$dist/launcher.log")" = "$want" ] || { printf 'expected launcher.log:\n%s\n' "$want" >&2; fail "launcher.log differs"; }
}

echo "=== publishing release 1 with kbo-release.exe"
publish 1 demo/assets
sha1=$(release_sha "$feed/manifest.json")
objects1=$(ls "$feed/objects" | wc -l)
play 1
[ "$fetched" -eq "$objects1" ] || fail "release 1 fetched $fetched objects, not all $objects1"
expect_log "Signierter Launcher v1 startet das Spiel." "Version 1 nach Serververbindung bestätigt." "Spiel beendet (Code 0)."
nonce1=$(nonce_of 1)
expect_state 1 "$sha1" "$(installed_json 1 "$sha1" "$nonce1")" null

echo "=== publishing release 2 with one changed asset"
cp -R demo/assets "$run/assets-2"
printf 'Willkommen in Brimle! Jetzt mit Hafenfest.\n' >"$run/assets-2/text/welcome.txt"
cp "$dist/install.json" "$run/install-1.json"
# An installed launcher older than the build's, which the refresh replaces.
printf 'an older launcher' >"$dist/KeltoBrimleOskavane.exe"
publish 2 "$run/assets-2"
cmp -s "$dist/install.json" "$run/install-1.json" || fail "refreshing the launcher changed install.json"
sha2=$(release_sha "$feed/manifest.json")
play 2
[ "$fetched" -eq 1 ] || fail "release 2 fetched $fetched objects, not exactly the changed one"
expect_log "Signierter Launcher v1 prüft auf Updates." "Signierter Launcher v2 startet das Spiel." \
  "Version 2 nach Serververbindung bestätigt." "Spiel beendet (Code 0)."
[ "$(nonce_of 1)" = "$nonce1" ] || fail "the folder of version 1 changed"
expect_state 2 "$sha2" "$(installed_json 2 "$sha2" "$(nonce_of 2)")" "$(installed_json 1 "$sha1" "$nonce1")"
echo "versions installed: $(ls "$dist/versions" | tr '\n' ' ')"
echo "demo under wine: both releases installed, started, confirmed; release 2 fetched 1 object"
