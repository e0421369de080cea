#!/usr/bin/env bash
# The demo client meets the game contract: with its own server it connects, writes
# exactly "ready" to KBO_READY and ends with 0; without a reachable server it fails.
#   demo_test.sh BIN_DIR [RUNNER]   (RUNNER: wine for the Windows build)
set -euo pipefail
bin=$1
runner=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The paths the game is given, in the form its system reads.
native() { if [ "$runner" = wine ]; then winepath -w "$1" 2>/dev/null; else printf '%s' "$1"; fi; }
game() { $runner "$bin/kelto-brimle-oskavane.exe" "$@"; }

KBO_READY=$(native "$tmp/ready") KBO_DEV_DATA=$(native "$tmp/data") game --smoke </dev/null
[ "$(cat "$tmp/ready")" = "ready" ] && [ "$(stat -c %s "$tmp/ready")" = 5 ] || { echo "ready file wrong"; exit 1; }
[ -f "$tmp/data/save.txt" ] || { echo "no save data"; exit 1; }
rm "$tmp/ready"
# A server address nobody listens on: no ready file, a failure code.
port=""
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no closed loopback port found"; exit 1; }
if KBO_READY=$(native "$tmp/ready") KBO_SERVER=ws://127.0.0.1:$port/game game </dev/null 2>/dev/null; then
  echo "client claimed success without a server"; exit 1
fi
[ ! -e "$tmp/ready" ] || { echo "ready written without a connection"; exit 1; }
echo "demo game contract: 2 passed, 0 failed"
