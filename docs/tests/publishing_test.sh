#!/usr/bin/env bash
# docs/publishing.md as a studio uses it: every example of the page, in its order, in one
# empty folder with the release folders it assumes; then what the examples should have
# left: the feed and its pushed copy verify, the rollback is live, and an installation
# set up by the page accepts the key and channel.
#   publishing_test.sh BUILD_DIR [DOCUMENT]   (default: the repository's page)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
doc=${2:-$source_dir/docs/publishing.md}
. "$here/examples.sh"

export PATH="$build:$PATH"

tmp=$(mktemp -d)
trap 'doc_cleanup; rm -rf "$tmp"' EXIT
doc_script "$doc" >"$tmp/examples.sh"

# out/ is the build to publish, good/ an earlier one with other game data.
work="$tmp/work"
mkdir -p "$work/out"
cp "$build/KeltoBrimleOskavane.exe" "$build/demo/kelto-brimle-oskavane.exe" "$build/demo/brimle-server.exe" "$work/out/"
cp -R "$source_dir/demo/assets" "$work/out/assets"
cp -R "$work/out" "$work/good"
printf 'Willkommen in Brimle, wie früher.\n' >"$work/good/assets/text/welcome.txt"

# The page's rclone remote "s3:" is a folder here (rclone reads remotes from the
# environment), and nothing may ask on the terminal.
export RCLONE_CONFIG_S3_TYPE=local
export RELEASE_KEY_PASSPHRASE="correct horse battery staple"
if ! doc_run "$work" "$tmp/examples.sh" "$tmp/out.txt"; then
  cat "$tmp/out.txt"
  echo "an example of $doc failed (the last --- line names it)"
  exit 1
fi

tool="$build/kbo-release"
public_key=$("$tool" pubkey --secret "$work/release.key")
expect() {  # WHAT COMMAND...
  local what=$1; shift
  "$@" >"$tmp/check.txt" 2>&1 || { cat "$tmp/out.txt" "$tmp/check.txt"; echo "after the examples: $what"; exit 1; }
}
expect "the feed verifies" "$tool" verify --feed "$work/feed" --public-key "$public_key" --channel stable
expect "the pushed copy verifies" "$tool" verify --feed "$work/studio-feed/stable" --public-key "$public_key" --channel stable
# The rollback is the live release: the good build's data under the highest version.
live=$(grep -o '"sha256": "[0-9a-f]*"' "$work/feed/manifest.json" | sed 's/.*"\([0-9a-f]*\)"/\1/')
good=$(sha256sum "$work/good/assets/text/welcome.txt" | cut -d' ' -f1)
expect "the rolled-back data is live" grep -qx "$good" <<<"$live"
expect "the rollback is above every earlier release" grep -q '"version": 5,' "$work/feed/manifest.json"
expect "the installation takes the key and channel" grep -q "\"public_key\": \"$public_key\"" "$work/install/install.json"
echo "publishing examples: $(grep -c '^echo "--- ' "$tmp/examples.sh") examples passed"
