#!/usr/bin/env bash
# Whole-process benchmarks of the built launcher on generated installations:
#
#  1. start-up overhead of a confirmed run on a small release with an up-to-date local
#     feed (hyperfine): the whole run, the prepare run and the play run on their own,
#     and the game client on its own; the overhead is the whole run minus the client;
#  2. peak memory (/usr/bin/time -v) of whole --install-only runs: on an up-to-date
#     feed (two verifications of the active copy) and on a feed with a new release of
#     the same shape (staging plus verification), for the small release and for 1 GiB
#     in 1,000 files and in one file; and a fresh installation (nothing installed yet)
#     of the largest release a manifest may describe, 16,384 entries.
#
# Usage: bench/process_bench.sh [build folder, default build/bench]
# KBO_BENCH_RELEASE_BYTES / KBO_BENCH_RELEASE_FILES set the large releases,
# KBO_BENCH_SMALL_BYTES / KBO_BENCH_SMALL_FILES the small one, KBO_BENCH_FRESH_BYTES
# (default 64 MiB) the game data of the fresh installation. Every installation lives
# in a temporary folder that is removed after its measurement.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
setup="$build/bench/kbo_bench_setup"
large_bytes=${KBO_BENCH_RELEASE_BYTES:-1073741824}
large_files=${KBO_BENCH_RELEASE_FILES:-1000}
small_bytes=${KBO_BENCH_SMALL_BYTES:-1048576}
small_files=${KBO_BENCH_SMALL_FILES:-16}
fresh_bytes=${KBO_BENCH_FRESH_BYTES:-67108864}
# The three executables take the rest of a manifest's 16,384 entries.
fresh_files=16381
runs=${KBO_BENCH_RUNS:-30}

work=$(mktemp -d "${TMPDIR:-/tmp}/kbo-process-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A token of 32 hex digits for the start folder of the prepare and play runs.
token=00112233445566778899aabbccddeeff

# The median of one command in a hyperfine CSV export, in milliseconds.
median_ms() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"; }

echo "== start-up: a confirmed run on $small_files files, $small_bytes bytes of game data, up-to-date local feed"
dir="$work/startup"
"$setup" "$dir" "$small_files" "$small_bytes" >/dev/null
inst="$dir/inst"
version=$(ls -d "$inst"/versions/v1-*)
mkdir "$inst/.start-$token"
ready_play="$inst/.start-$token/ready"
ready_game="$dir/ready"
hyperfine --shell=none --warmup 3 --runs "$runs" --export-csv "$dir/startup.csv" \
  --prepare true --prepare true --prepare "rm -f $ready_play" --prepare "rm -f $ready_game" \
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
awk -v w="$whole" -v p="$prepare" -v y="$play" -v g="$game" -v v="$verify" 'BEGIN {
  printf "medians, ms:\n"
  printf "  whole run                                  %7.1f\n", w
  printf "  game client alone                          %7.1f\n", g
  printf "  start-up overhead (whole run - client)     %7.1f   goal < 100\n", w - g
  printf "    prepare run                              %7.1f\n", p
  printf "    play run without the client              %7.1f\n", y - g
  printf "    installed launcher itself                %7.1f\n", w - p - y
  printf "      of which 2 x verify_version            %7.1f\n", 2 * v
}'

# Peak resident memory and wall time of one --install-only run, from /usr/bin/time -v.
install_only() {
  local label=$1 files=$2 bytes=$3 mode=${4:-}
  local dir="$work/peak"
  "$setup" "$dir" "$files" "$bytes" $mode >/dev/null
  local log="$work/time.txt"
  env KBO_HEADLESS=1 /usr/bin/time -v "$dir/inst/KeltoBrimleOskavane.exe" --install-only 2>"$log" || {
    echo "--install-only failed:"; cat "$log" "$dir/inst/launcher.log"; exit 1; }
  local kib wall
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$log")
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
install_only "fresh, 16,384 entries (goal < 20 MiB)" "$fresh_files" "$fresh_bytes" fresh
