#!/usr/bin/env bash
# Fails when a file includes a header of a library it may not use. The arrows are the
# layers of the source tree (docs/design.md, "Layers", whose table a test compares with
# them); tests and test support may use what they test.
# Usage: tools/check-includes.sh [source root; default: the repository]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# Folder of updater/src (or tools/kbo-release) -> the folders its code may include.
declare -A allowed=(
  [common]="common"
  [platform]="platform common"
  [manifest]="manifest platform common"
  [files]="files platform common"
  [local_server]="local_server files manifest platform common"
  [transport]="transport local_server files manifest platform common"
  [install]="install transport files manifest platform common"
  [process]="process files platform common"
  [launcher]="launcher install transport local_server process files manifest platform common"
  [kbo-release]="install transport files manifest platform common"
)

status=0
check() {  # folder-name file
  local from="$1" file="$2" line target
  while IFS= read -r line; do
    target="${line#*\"}"
    target="${target%%/*}"
    case "$target" in *\"*) continue ;; esac  # a header of the same folder, named without one
    if [[ " ${allowed[$from]} " != *" $target "* ]]; then
      echo "${file#"$root"/}: $from may not include $target (${line#\#include })" >&2
      status=1
    fi
  done < <(grep -E '^#include "[^"]+"' "$file" || true)
}

for dir in "$root"/updater/src/*/; do
  name=$(basename "$dir")
  [ -n "${allowed[$name]+set}" ] || { echo "updater/src/$name: no arrows declared" >&2; status=1; continue; }
  while IFS= read -r -d '' file; do
    case "$file" in *_test.cpp|*/fuzz/*) continue ;; esac
    check "$name" "$file"
  done < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
done
if [ -d "$root/tools/kbo-release" ]; then
  while IFS= read -r -d '' file; do
    case "$file" in *_test.cpp) continue ;; esac
    check kbo-release "$file"
  done < <(find "$root/tools/kbo-release" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
fi

[ "$status" -eq 0 ] && echo "includes: every arrow allowed"
exit "$status"
