#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time on a scratch copy of its corpus, then merges
# what it found back into the corpus folder it was given: the folder keeps its named
# inputs (written by hand, named after what they exercise) and, beside them, the
# smallest set of inputs named by their SHA-1 that covers everything the named inputs,
# the earlier found inputs and this run reach.
# Usage: tools/fuzz-target.sh FUZZER CORPUS_DIR SECONDS WORK_DIR
# A finding (crash, leak, sanitizer report, timeout) fails the run; its input stays in
# WORK_DIR/artifacts and nothing is merged.
set -euo pipefail
fuzzer=$1
corpus=$2
seconds=$3
work=$4
name=$(basename "$fuzzer")

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp -R "$corpus/." "$work/corpus/"

status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?
grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added)' "$work/fuzz.log" || true
if [ "$status" -ne 0 ]; then
  echo "$name: finding (exit $status); log: $work/fuzz.log"
  grep -E 'ERROR|SUMMARY|runtime error|deadly signal|Test unit written' "$work/fuzz.log" | head -n 20 || true
  exit "$status"
fi

is_found_name() { [[ $(basename "$1") =~ ^[0-9a-f]{40}$ ]]; }

mkdir -p "$work/minimal"
"$fuzzer" -set_cover_merge=1 "$work/minimal" "$corpus" "$work/corpus" >"$work/merge.log" 2>&1

declare -A named=()
found_before=0
for f in "$corpus"/*; do
  [ -f "$f" ] || continue
  if is_found_name "$f"; then
    found_before=$((found_before + 1))
  else
    named[$(sha1sum <"$f" | cut -c1-40)]=1
  fi
done
find "$corpus" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
found_after=0
for f in "$work/minimal"/*; do
  [ -f "$f" ] || continue
  [ -z "${named[$(basename "$f")]:-}" ] || continue
  cp "$f" "$corpus/"
  found_after=$((found_after + 1))
done
echo "$name: found inputs in $corpus: $found_before before, $found_after after"
