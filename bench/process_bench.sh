#!/usr/bin/env bash
# Whole-process benchmarks of the built launcher on generated installations:
#
#  1. start-up overhead of a confirmed run on a small release with an up-to-date local
#     feed (hyperfine): the whole run, the prepare run and the play run on their own,
#     and the game client on its own; the overhead is the whole run minus the client;
#  2. a confirmed start of a large up-to-date installation against `openssl dgst -sha256`
#     over the same files, run in turn (launcher, openssl, launcher, ...) so that the
#     machine's drift falls on both: 1 GiB in 1,000 files and 8 GiB in 16,384 entries;
#  3. peak memory (/usr/bin/time -v) of whole --install-only runs: on an up-to-date
#     feed (the start check of the active copy and its later check, which reads none of
#     its unchanged files) and on a feed with a new release of the same shape (staging
#     plus verification), for the small release and for 1 GiB in 1,000 files and in one
#     file; and a fresh installation (nothing installed yet) of the largest release a
#     manifest may describe, 16,384 entries.
#
# Usage: bench/process_bench.sh [build folder, default build/bench]
# KBO_BENCH_RELEASE_BYTES / KBO_BENCH_RELEASE_FILES set the large releases,
# KBO_BENCH_HUGE_BYTES / KBO_BENCH_HUGE_FILES (8 GiB less 64 MiB in 16,381 game-data
# files) the largest confirmed start, KBO_BENCH_SMALL_BYTES / KBO_BENCH_SMALL_FILES the small one,
# KBO_BENCH_FRESH_BYTES / KBO_BENCH_FRESH_FILES (64 MiB, 16,381) the fresh installation,
# KBO_BENCH_RUNS (30) and KBO_BENCH_WARMUP (3) hyperfine's runs, KBO_BENCH_ROUNDS (5)
# the rounds of the confirmed starts, KBO_BENCH_SETTLE (2) the seconds a generated
# installation is left alone before it is measured. Every installation lives in a temporary folder
# that is removed after its measurement. Every figure must come out, or the script
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
setup="$build/bench/kbo_bench_setup"
large_bytes=${KBO_BENCH_RELEASE_BYTES:-1073741824}
large_files=${KBO_BENCH_RELEASE_FILES:-1000}
small_bytes=${KBO_BENCH_SMALL_BYTES:-1048576}
small_files=${KBO_BENCH_SMALL_FILES:-16}
# The three executables take the rest of a manifest's 16,384 entries, and 64 MiB of its
# 8 GiB: the largest release a manifest may describe.
huge_bytes=${KBO_BENCH_HUGE_BYTES:-8522825728}
huge_files=${KBO_BENCH_HUGE_FILES:-16381}
fresh_bytes=${KBO_BENCH_FRESH_BYTES:-67108864}
fresh_files=${KBO_BENCH_FRESH_FILES:-16381}
runs=${KBO_BENCH_RUNS:-30}
warmup=${KBO_BENCH_WARMUP:-3}
rounds=${KBO_BENCH_ROUNDS:-5}
for tool in hyperfine /usr/bin/time openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (tools/setup-deps.sh hyperfine time)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kbo-process-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A token of 32 hex digits for the start folder of the prepare and play runs.
token=00112233445566778899aabbccddeeff

# The median of one command in a hyperfine CSV export, in milliseconds.
median_ms() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"; }

# Fails the script when a figure did not come out.
need() { [ -n "$2" ] || { echo "no figure for $1"; exit 1; }; }

# A launcher checks a copy's files again by their identity only once their last change
# lies a whole second before the check: an installation just generated is given that
# second, as a player's installation has it.
settle() { sleep "${KBO_BENCH_SETTLE:-2}"; }

echo "== start-up: a confirmed run on $small_files files, $small_bytes bytes of game data, up-to-date local feed"
dir="$work/startup"
"$setup" "$dir" "$small_files" "$small_bytes" >/dev/null
inst="$dir/inst"
version=$(ls -d "$inst"/versions/v1-*)
start="$inst/.start-$token"
ready_play="$start/ready"
ready_game="$dir/ready"
settle
# The start folder stands in for the installed launcher's own; every whole run removes
# the start folders earlier runs left, so the prepare and play runs get theirs anew.
hyperfine --shell=none --warmup "$warmup" --runs "$runs" --export-csv "$dir/startup.csv" \
  --prepare true --prepare "mkdir -p $start" --prepare "sh -c 'mkdir -p $start && rm -f $ready_play'" \
  --prepare "rm -f $ready_game" \
  -n "whole run" "env KBO_HEADLESS=1 $inst/KeltoBrimleOskavane.exe" \
  -n "prepare run" "env KBO_HEADLESS=1 $version/KeltoBrimleOskavane.exe --kbo-prepare $token" \
  -n "play run" "env KBO_HEADLESS=1 $version/KeltoBrimleOskavane.exe --kbo-play $token" \
  -n "game client" "env KBO_READY=$ready_game $version/kelto-brimle-oskavane.exe"
grep -q "Version 1 nach Serververbindung bestätigt." "$inst/launcher.log" || {
  echo "the whole run was not confirmed:"; cat "$inst/launcher.log"; exit 1; }
whole=$(median_ms "$dir/startup.csv" 1)
prepare=$(median_ms "$dir/startup.csv" 2)
play=$(median_ms "$dir/startup.csv" 3)
game=$(median_ms "$dir/startup.csv" 4)
rm -rf "$dir"
KBO_BENCH_SMALL_BYTES=$small_bytes KBO_BENCH_SMALL_FILES=$small_files \
  "$build/bench/kbo_release_bench" --group=small 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' >"$work/small.txt"
verify=$(awk '$1 ~ /^small\/BM_VerifyVersion/ && $3 == "ms" { print $2 }' "$work/small.txt")
for figure in whole prepare play game verify; do need "$figure" "${!figure}"; done
awk -v w="$whole" -v p="$prepare" -v y="$play" -v g="$game" -v v="$verify" 'BEGIN {
  printf "medians, ms:\n"
  printf "  whole run                                  %7.1f\n", w
  printf "  game client alone                          %7.1f\n", g
  printf "  start-up overhead (whole run - client)     %7.1f   goal < 100\n", w - g
  printf "    prepare run                              %7.1f\n", p
  printf "    play run without the client              %7.1f\n", y - g
  printf "    installed launcher itself                %7.1f\n", w - p - y
  printf "      of which verify_version (once)         %7.1f\n", v
}'

# Seconds since the epoch with microseconds, from bash itself.
now_s() { echo "$EPOCHREALTIME"; }

# A confirmed start of an up-to-date installation (start check, prepare run, the launch
# loop's check, play run, the game's confirmation) against openssl dgst over the same
# files, in turn for $rounds rounds; medians and their ratio.
confirmed_start() {
  local label=$1 files=$2 bytes=$3
  local dir="$work/confirmed"
  "$setup" "$dir" "$files" "$bytes" >/dev/null
  local inst="$dir/inst" version
  version=$(ls -d "$inst"/versions/v1-*)
  (cd "$version" && find . -type f ! -name manifest.json ! -name manifest.sig | sed 's|^\./||') >"$dir/files.txt"
  settle
  local ours=() theirs=() i t0 t1
  for ((i = 0; i < rounds; i++)); do
    t0=$(now_s)
    env KBO_HEADLESS=1 "$inst/KeltoBrimleOskavane.exe" >/dev/null || {
      echo "the confirmed start failed:"; cat "$inst/launcher.log"; exit 1; }
    t1=$(now_s)
    ours+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) * 1000 }')")
    t0=$(now_s)
    (cd "$version" && xargs -a "$dir/files.txt" -d '\n' openssl dgst -sha256 >/dev/null)
    t1=$(now_s)
    theirs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) * 1000 }')")
  done
  grep -q "Version 1 nach Serververbindung bestätigt." "$inst/launcher.log" || {
    echo "the start was not confirmed:"; cat "$inst/launcher.log"; exit 1; }
  local a b
  a=$(printf '%s\n' "${ours[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  b=$(printf '%s\n' "${theirs[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  need "confirmed start, $label" "$a"
  need "openssl dgst, $label" "$b"
  awk -v l="$label" -v a="$a" -v b="$b" 'BEGIN {
    printf "  %-34s %9.0f ms   openssl dgst %9.0f ms   ratio %.2f   goal <= 1.10\n", l, a, b, a / b }'
  rm -rf "$dir"
}

echo
echo "== confirmed start of an up-to-date installation / openssl dgst -sha256 of its files (medians of $rounds rounds in turn)"
confirmed_start "$large_files files, $large_bytes bytes" "$large_files" "$large_bytes"
confirmed_start "$huge_files files, $huge_bytes bytes" "$huge_files" "$huge_bytes"

# Peak resident memory and wall time of one --install-only run, from /usr/bin/time -v.
install_only() {
  local label=$1 files=$2 bytes=$3 mode=${4:-}
  local dir="$work/peak"
  "$setup" "$dir" "$files" "$bytes" $mode >/dev/null
  settle
  local log="$work/time.txt"
  env KBO_HEADLESS=1 /usr/bin/time -v "$dir/inst/KeltoBrimleOskavane.exe" --install-only 2>"$log" || {
    echo "--install-only failed:"; cat "$log" "$dir/inst/launcher.log"; exit 1; }
  local kib wall
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$log")
  need "peak memory, $label" "$kib"
  printf "  %-44s %8.1f MiB   %s\n" "$label" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$wall"
  rm -rf "$dir"
}

echo
echo "== peak memory of whole --install-only runs (largest launcher process; goal < 16 MiB)"
install_only "up to date, small release" "$small_files" "$small_bytes"
install_only "up to date, $large_files files, $large_bytes bytes" "$large_files" "$large_bytes"
install_only "up to date, 1 file, $large_bytes bytes" 1 "$large_bytes"
install_only "staging, small release" "$small_files" "$small_bytes" update
install_only "staging, $large_files files, $large_bytes bytes" "$large_files" "$large_bytes" update
install_only "staging, 1 file, $large_bytes bytes" 1 "$large_bytes" update
install_only "up to date, $fresh_files game-data files (goal < 20 MiB)" "$fresh_files" "$fresh_bytes"
install_only "staging, $fresh_files game-data files" "$fresh_files" "$fresh_bytes" update
install_only "fresh, $fresh_files game-data files (goal < 20 MiB)" "$fresh_files" "$fresh_bytes" fresh
