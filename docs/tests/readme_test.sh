#!/usr/bin/env bash
# The README as a first reader uses it: its example, run as it stands beside a release
# folder of the demo game, installs and verifies the release; and every link of the
# README and of docs/ leads to a file of the repository.
#   readme_test.sh BUILD_DIR [README]   (default: the repository's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
readme=${2:-$source_dir/README.md}
. "$here/examples.sh"

export PATH="$build:$PATH"

tmp=$(mktemp -d)
trap 'doc_cleanup; rm -rf "$tmp"' EXIT
doc_script "$readme" >"$tmp/examples.sh"

work="$tmp/work"
mkdir -p "$work/mygame"
cp "$build/KeltoBrimleOskavane.exe" "$build/demo/kelto-brimle-oskavane.exe" "$build/demo/brimle-server.exe" "$work/mygame/"
cp -R "$source_dir/demo/assets" "$work/mygame/assets"
if ! doc_run "$work" "$tmp/examples.sh" "$tmp/out.txt"; then
  cat "$tmp/out.txt"; echo "an example of $readme failed (the last --- line names it)"; exit 1
fi
grep -qx 'Version 1 geprüft und bereitgestellt.' "$work/players-pc/launcher.log" &&
  ! grep -q '"pending": null' "$work/players-pc/state.json" || {
  cat "$tmp/out.txt"; echo "the README's example did not install release 1 as pending"; exit 1; }

# Relative links (not web addresses, not anchors of the same page) name existing files.
status=0
for doc in "$readme" "$source_dir"/docs/*.md; do
  while IFS= read -r target; do
    target=${target%%#*}
    [ -n "$target" ] || continue
    [ -e "$(dirname "$doc")/$target" ] || { echo "${doc#"$source_dir"/}: the link $target leads nowhere"; status=1; }
  done < <(grep -o '](\([^)]*\))' "$doc" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*://' || true)
done
[ "$status" -eq 0 ] && echo "readme: the example ran and every link leads to a file"
exit "$status"
