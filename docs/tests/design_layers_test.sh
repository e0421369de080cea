#!/usr/bin/env bash
# The layer table of docs/design.md says what tools/check-includes.sh enforces: one row
# for each folder the script holds arrows for, and in each row's "May use" exactly the
# folders the script lets that folder include (besides itself).
#   design_layers_test.sh [DOCUMENT [SCRIPT]]   (default: the repository's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
doc=${1:-$source_dir/docs/design.md}
script=${2:-$source_dir/tools/check-includes.sh}

# The script's arrows, as it declares them.
declaration=$(sed -n '/^declare -A allowed=(/,/^)/p' "$script")
[ -n "$declaration" ] || { echo "$script declares no arrows"; exit 1; }
eval "$declaration"

# The table after the layers marker: folder and "May use", one line each.
rows=$(awk '
  /<!-- layers/ { on = 1; next }
  on && /^\|/ { seen = 1; print; next }
  on && seen { exit }' "$doc")
[ -n "$rows" ] || { echo "$doc: no layer table after its <!-- layers --> marker"; exit 1; }

status=0
declare -A documented=()
while IFS='|' read -r _ folder _ uses _; do
  folder=$(tr -d '` ' <<<"$folder")
  case "$folder" in
    updater/src/*/) name=${folder#updater/src/}; name=${name%/} ;;
    tools/kbo-release/) name=kbo-release ;;
    *) continue ;;
  esac
  uses=$(tr -d '`' <<<"$uses" | sed 's/^ *//; s/ *$//')
  [ "$uses" = "nothing of ours" ] && uses=""
  listed=$(tr ',' '\n' <<<"$uses" | sed 's/^ *//; s/ *$//' | grep . | sort || true)
  documented[$name]=1
  if [ -z "${allowed[$name]+set}" ]; then
    echo "$doc: $folder has a row, but tools/check-includes.sh holds no arrows for it"; status=1; continue
  fi
  enforced=$(tr ' ' '\n' <<<"${allowed[$name]}" | grep -vx "$name" | grep . | sort || true)
  if [ "$listed" != "$enforced" ]; then
    echo "$doc: $folder may use \"$(paste -sd, <<<"$listed")\" in the table, \"$(paste -sd, <<<"$enforced")\" in tools/check-includes.sh"
    status=1
  fi
done <<<"$rows"
for name in "${!allowed[@]}"; do
  [ -n "${documented[$name]+set}" ] || { echo "$doc: no row for $name, which tools/check-includes.sh holds arrows for"; status=1; }
done
[ "$status" -eq 0 ] && echo "design layers: ${#allowed[@]} folders match tools/check-includes.sh"
exit "$status"
