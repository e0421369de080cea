#!/usr/bin/env bash
# Builds the benchmark configuration (release flags) and runs every benchmark: file
# hashing and manifest validation, object download, verification and staging of whole
# releases beside sha256sum, openssl and curl, then the whole-process start-up and peak
# memory measurements, and the patches of large pack archives beside rsync, xdelta3 and
# casync. Installs the extra tools they use (hyperfine, GNU time, rsync, xdelta3, casync)
# when one is missing. The large fixtures live in temporary folders and are removed as
# each measurement ends; about 4 GiB of free space under $TMPDIR (default /tmp) is needed.
#
# Usage: tools/bench.sh [output file; default: the terminal only]
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup-deps.sh hyperfine time rsync xdelta3 casync
cpus=$(./tools/cpu-count.sh)
jobs=$(( cpus < 6 ? cpus : 6 ))
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
out=${1:-/dev/null}
{
  build/bench/bench/kbo_hashing_bench
  build/bench/bench/kbo_transport_bench
  build/bench/bench/kbo_release_bench
  build/bench/bench/kbo_link_bench
  bench/process_bench.sh build/bench
  bench/patch_bench.sh build/bench
} 2>&1 | sed -u 's/\x1b\[[0-9;]*m//g' | tee "$out"
