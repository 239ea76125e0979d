#!/usr/bin/env bash
# A model in a key-value store against the same model in memory, on a file written by gen_ifc.py:
# the import into a new store (MB/s, store size, closing time), reopening, look-ups by id (cold and
# cached), by GlobalId, by type, inverse queries and a full STEP write.
#
#   bench/store_speed.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the benchmarks (-DKESTRUM_BUILD_BENCH=ON; default
# build/release). The size in MB comes from KESTRUM_BENCH_SIZE (default 100); the file is kept in
# KESTRUM_BENCH_DIR (default /tmp/kestrum-bench) and written only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build/release}
program="$build/bin/rocks_db_file_storage_bench"
mb=${KESTRUM_BENCH_SIZE:-100}

require_program "$program"
input=$(generated_file "$mb")
KESTRUM_STORE_BENCH_FILE="$input" "$program"
