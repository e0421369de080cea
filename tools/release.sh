#!/usr/bin/env bash
# Publishes the current build as the next release of the development feed and sets up
# the development installation.
#
#   tools/release.sh [--version N] [--assets DIR] [--channel NAME]
#
# The release folder is assembled from build/release (the launcher, the demo game's
# client and server) and the game data in demo/assets (or --assets DIR). It is published
# into feed/ with the development key tools/dev-key/secret.key, which is generated on
# first use and never committed. dist/ becomes the development installation: its
# install.json names the local feed "feed", its minimum is the feed's first release.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)

version=""
assets="$project/demo/assets"
channel="dev"
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --assets) assets=$(cd "$2" && pwd); shift 2 ;;
    --channel) channel=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "release.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

build="$project/build/release"
tool="$build/kbo-release"
for f in "$tool" "$build/KeltoBrimleOskavane.exe" "$build/demo/kelto-brimle-oskavane.exe" "$build/demo/brimle-server.exe"; do
  [ -x "$f" ] || { echo "release.sh: $f is missing; build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done

key="$project/tools/dev-key/secret.key"
if [ ! -f "$key" ]; then
  mkdir -p "$(dirname "$key")"
  "$tool" keygen --secret "$key" >/dev/null
  echo "release.sh: new development key in tools/dev-key/ (kept out of git)"
fi
public_key=$("$tool" pubkey --secret "$key")

release=$(mktemp -d)
trap 'rm -rf "$release"' EXIT
cp "$build/KeltoBrimleOskavane.exe" "$build/demo/kelto-brimle-oskavane.exe" "$build/demo/brimle-server.exe" "$release/"
cp -R "$assets" "$release/assets"
if [ -n "$version" ]; then version_option=(--version "$version"); else version_option=(--next-version); fi
"$tool" publish --release "$release" --feed "$project/feed" --channel "$channel" "${version_option[@]}" --secret "$key"
"$tool" init --refresh-launcher --install "$project/dist" --channel "$channel" --public-key "$public_key" \
  --feed-local feed --minimum-from-feed "$project/feed" --launcher "$build/KeltoBrimleOskavane.exe"
