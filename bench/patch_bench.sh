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
#   the chunk index, planned        the chunks of new that old lacks (kbo_pack_bench plan)
#   the launcher                    stage_version of a release holding new over an active
#                                   copy holding old, from a feed written by the
#                                   publisher's code, served with ranges by a counting file
#                                   server (kbo_chunk_stage_bench stage): the bytes its
#                                   range requests asked for, and every byte it was sent
#                                   (index, ranges, answer heads), with its requests
# and prints one table row per patch, with the ratios to rsync's literal data (for c, to
# the archive's size). Then, on the smaller archive, patch a over a home link (40 ms
# round trip, 50 Mbit/s) with the index and without it (the whole object), and on an
# archive of KBO_BENCH_PEAK_SIZE (default 2 GiB) with patch a the peak memory of a whole
# launcher process staging it (--install-only under /usr/bin/time -v) and the index's
# share of the file.
#
# Usage: bench/patch_bench.sh [build folder, default build/bench]
# KBO_BENCH_SKIP="xdelta3 casync" leaves those peers out (their columns show "-"), for a
# rerun of the launcher's figures; the archives are the same in every run.
# Needs about 5 x the largest size free under $TMPDIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
pack="$build/bench/kbo_pack_bench"
sizes=${KBO_BENCH_PACK_SIZES:-"268435456 1073741824"}
patches=${KBO_BENCH_PATCHES:-"a b c d"}
peak_size=${KBO_BENCH_PEAK_SIZE:-2147483648}
stage="$build/bench/kbo_chunk_stage_bench"
skip=" ${KBO_BENCH_SKIP:-} "
skipped() { case "$skip" in *" $1 "*) return 0 ;; esac; return 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kbo-patch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The value of "key value" line `key` in a file.
value() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }

for size in $sizes; do
  echo "== pack of $(mib "$size") MiB"
  printf '| patch | rsync literal MiB | xdelta3 MiB | casync fetched MiB (requests) | casync / rsync | planned chunks MiB | launcher ranges MiB (requests) | ranges / rsync | launcher fetched in all MiB | all / rsync | index KiB: read of whole |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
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

    # xdelta3 with a source window over the whole old archive. With nothing in common
    # (patch c) it searches for a long time: after KBO_BENCH_XDELTA_SECONDS (default 900)
    # its figure is left out.
    if skipped xdelta3; then
      delta_mib=-
    elif timeout "${KBO_BENCH_XDELTA_SECONDS:-900}" xdelta3 -e -f -B "$size" -s "$dir/old.pak" "$dir/new.pak" "$dir/delta.x3"; then
      delta_mib=$(mib "$(stat -c %s "$dir/delta.x3")")
    else
      delta_mib="(timed out)"
    fi
    rm -f "$dir/delta.x3"

    # casync with its default chunk sizes: what new's store holds beyond old's.
    if skipped casync; then
      casync_column="-"
      casync_ratio="-"
    else
      casync make --store="$dir/old.castr" "$dir/old.caibx" "$dir/old.pak" >/dev/null
      casync make --store="$dir/new.castr" "$dir/new.caibx" "$dir/new.pak" >/dev/null
      (cd "$dir/old.castr" && find . -name '*.cacnk' | sort) >"$dir/old.list"
      (cd "$dir/new.castr" && find . -name '*.cacnk' | sort) >"$dir/new.list"
      comm -13 "$dir/old.list" "$dir/new.list" >"$dir/lacking.list"
      casync_chunks=$(wc -l <"$dir/lacking.list")
      casync_chunk_bytes=$( (cd "$dir/new.castr" && xargs -r stat -c %s <"$dir/lacking.list") | awk '{ s += $1 } END { print s + 0 }')
      casync_index=$(stat -c %s "$dir/new.caibx")
      casync_bytes=$((casync_chunk_bytes + casync_index))
      casync_column="$(mib "$casync_bytes") ($((casync_chunks + 1)))"
      casync_ratio=$(ratio "$casync_bytes" "$([ "$patch" = c ] && echo "$new_size" || echo "$literal")")
    fi

    # The chunk index: what a launcher holding the old archive lacks of the new one.
    "$pack" plan "$dir/old.pak" "$dir/new.pak" >"$dir/plan.txt"
    missing=$(value "$dir/plan.txt" missing_bytes)
    index=$(value "$dir/plan.txt" index_bytes)

    # The launcher itself.
    "$stage" stage "$dir/old.pak" "$dir/new.pak" >"$dir/stage.txt"
    range_bytes=$(value "$dir/stage.txt" range_bytes)
    requests=$(( $(value "$dir/stage.txt" object_requests) + $(value "$dir/stage.txt" index_requests) ))
    fetched=$(value "$dir/stage.txt" fetched_bytes)
    index_read=$(value "$dir/stage.txt" index_range_bytes)

    base=$literal
    [ "$patch" = c ] && base=$new_size
    printf '| %s | %s | %s | %s | %s | %s | %s (%s) | %s | %s | %s | %.1f of %.1f |\n' "$patch" "$(mib "$literal")" \
      "$delta_mib" "$casync_column" "$casync_ratio" \
      "$(mib "$missing")" "$(mib "$range_bytes")" "$requests" "$(ratio "$range_bytes" "$base")" "$(mib "$fetched")" \
      "$(ratio "$fetched" "$base")" "$(awk -v b="$index_read" 'BEGIN { print b / 1024 }')" \
      "$(awk -v b="$index" 'BEGIN { print b / 1024 }')"
    rm -rf "$dir"
  done
  echo "(ratios of patch c are to the archive's size, of the others to rsync's literal data)"
done

first_size=${sizes%% *}
echo "== patch a of the $(mib "$first_size") MiB pack over a home link (40 ms round trip, 50 Mbit/s)"
dir="$work/link"
"$pack" make "$dir" "$first_size" a >/dev/null
"$stage" stage "$dir/old.pak" "$dir/new.pak" link >"$dir/stage.txt"
awk '$1 == "seconds" { c = $2 } $1 == "whole_seconds" { w = $2 } $1 == "fetched_bytes" { b = $2 }
  $1 == "whole_fetched_bytes" { wb = $2 } $1 == "whole_failed_after" { f = $2 }
  $1 == "whole_error" { sub(/^whole_error /, ""); e = $0 }
  END { printf "with the chunk index %.2f s (%.2f MiB), ", c, b / 1048576
        if (e != "") printf "the whole object failed after %.2f s: %s\n", f, e
        else printf "the whole object %.2f s (%.2f MiB): %.1f times faster\n", w, wb / 1048576, w / c }' "$dir/stage.txt"
rm -rf "$dir"

echo "== patch a of a $(mib "$peak_size") MiB pack: a whole launcher process staging it"
dir="$work/peak"
"$pack" make "$dir" "$peak_size" a >/dev/null
"$stage" peak "$dir/old.pak" "$dir/new.pak" >"$dir/peak.txt"
awk -v size="$peak_size" '$1 == "peak_kib" { p = $2 } $1 == "index_bytes" { i = $2 } $1 == "fetched_bytes" { b = $2 }
  $1 == "range_requests" { r = $2 }
  END { printf "peak resident memory %.1f MiB (goal < 24); fetched %.2f MiB in %d range requests;\n", p / 1024, b / 1048576, r
        printf "chunk index %d bytes, %.4f %% of the file\n", i, 100 * i / size }' "$dir/peak.txt"
rm -rf "$dir"
