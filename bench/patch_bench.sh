#!/usr/bin/env bash
# What a patch of a large pack archive costs to fetch: the chunk index of the feed
# against the peers, run on the same files in the same run.
#
# For each archive size (KBO_BENCH_PACK_SIZES, default 256 MiB and 1 GiB) and each patch
# (a: 8 assets replaced in place; b: a, and 3 assets inserted in the middle; c: a new
# archive of the same size with nothing in common; d: the same assets in another order),
# kbo_pack_bench makes the old and the new archive (incompressible assets of 64 to
# 512 KiB), then:
#   rsync --no-whole-file --stats   literal data sent to turn old into new (--ignore-times:
#                                   the archives may share size and time)
#   xdelta3 -e -s old               the delta's size (a diff made at the server)
#   casync make, old file as seed   the chunks of new's store that old's lacks (the
#                                   compressed chunk files a casync extract with the old
#                                   file as --seed fetches, one request each) and new's
#                                   index
#   chunk index (planned)           the chunks of new that old lacks, joined into ranges
#                                   where they are neighbours, and new's chunk index
# and prints one table row per patch, with each figure's ratio to rsync's literal data
# (for c, to the archive's size). The launcher's own figures (bytes and requests of a
# real update over a counting server, the slow link, peak memory) come from
# kbo_chunk_stage_bench.
#
# Usage: bench/patch_bench.sh [build folder, default build/bench]
# Needs about 4 x the largest size free under $TMPDIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
pack="$build/bench/kbo_pack_bench"
sizes=${KBO_BENCH_PACK_SIZES:-"268435456 1073741824"}
patches=${KBO_BENCH_PATCHES:-"a b c d"}

work=$(mktemp -d "${TMPDIR:-/tmp}/kbo-patch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The value of "key value" line `key` in a file.
value() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }

for size in $sizes; do
  echo "== pack of $(mib "$size") MiB"
  printf '| patch | rsync literal MiB | xdelta3 MiB | casync fetched MiB (requests) | casync / rsync | chunk ranges MiB (ranges) | index KiB | chunks fetched in all / rsync |\n'
  printf '|---|---|---|---|---|---|---|---|\n'
  for patch in $patches; do
    dir="$work/$patch"
    "$pack" make "$dir" "$size" "$patch" >/dev/null
    new_size=$(stat -c %s "$dir/new.pak")

    # rsync: the old archive under the new one's name at the receiver.
    mkdir "$dir/src" "$dir/dst"
    ln "$dir/new.pak" "$dir/src/pack.pak"
    cp "$dir/old.pak" "$dir/dst/pack.pak"
    literal=$(rsync --no-whole-file --ignore-times --stats "$dir/src/pack.pak" "$dir/dst/pack.pak" |
      awk -F': ' '/^Literal data/ { gsub(/[^0-9]/, "", $2); print $2 }')
    cmp -s "$dir/new.pak" "$dir/dst/pack.pak" || { echo "rsync did not rebuild the archive"; exit 1; }
    rm -rf "$dir/src" "$dir/dst"

    # xdelta3 with a source window over the whole old archive.
    xdelta3 -e -f -B "$size" -s "$dir/old.pak" "$dir/new.pak" "$dir/delta.x3"
    delta=$(stat -c %s "$dir/delta.x3")
    rm -f "$dir/delta.x3"

    # casync with its default chunk sizes: what new's store holds beyond old's.
    casync make --store="$dir/old.castr" "$dir/old.caibx" "$dir/old.pak" >/dev/null
    casync make --store="$dir/new.castr" "$dir/new.caibx" "$dir/new.pak" >/dev/null
    (cd "$dir/old.castr" && find . -name '*.cacnk' | sort) >"$dir/old.list"
    (cd "$dir/new.castr" && find . -name '*.cacnk' | sort) >"$dir/new.list"
    comm -13 "$dir/old.list" "$dir/new.list" >"$dir/lacking.list"
    casync_chunks=$(wc -l <"$dir/lacking.list")
    casync_chunk_bytes=$( (cd "$dir/new.castr" && xargs -r stat -c %s <"$dir/lacking.list") | awk '{ s += $1 } END { print s + 0 }')
    casync_index=$(stat -c %s "$dir/new.caibx")
    casync_bytes=$((casync_chunk_bytes + casync_index))

    # The chunk index: what a launcher holding the old archive lacks of the new one.
    "$pack" plan "$dir/old.pak" "$dir/new.pak" >"$dir/plan.txt"
    missing=$(value "$dir/plan.txt" missing_bytes)
    ranges=$(value "$dir/plan.txt" ranges)
    index=$(value "$dir/plan.txt" index_bytes)
    ours=$((missing + index))

    base=$literal
    [ "$patch" = c ] && base=$new_size
    printf '| %s | %s | %s | %s (%s) | %s | %s (%s) | %.1f | %s |\n' "$patch" "$(mib "$literal")" "$(mib "$delta")" \
      "$(mib "$casync_bytes")" "$((casync_chunks + 1))" "$(ratio "$casync_bytes" "$base")" \
      "$(mib "$missing")" "$ranges" "$(awk -v b="$index" 'BEGIN { print b / 1024 }')" "$(ratio "$ours" "$base")"
    rm -rf "$dir"
  done
  echo "(ratios of patch c are to the archive's size, of the others to rsync's literal data)"
done
