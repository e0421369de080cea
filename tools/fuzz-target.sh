#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time on a scratch copy of its corpus, then merges
# back into the corpus folder it was given the inputs that reach coverage the folder's
# inputs do not (named by their SHA-1, beside the inputs written by hand). Nothing is
# removed from the folder, so a run without new coverage leaves it unchanged.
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

before=$(find "$corpus" -maxdepth 1 -type f | wc -l)
"$fuzzer" -merge=1 "$corpus" "$work/corpus" >"$work/merge.log" 2>&1
after=$(find "$corpus" -maxdepth 1 -type f | wc -l)
echo "$name: $((after - before)) inputs with new coverage merged into $corpus"
