#!/usr/bin/env bash
# A model in a key-value store against the same model in memory, on a file written by gen_ifc.py:
# the import into a new store (MB/s, store size, closing time), reopening, look-ups by id, by type
# and inverse queries (first use and cached), by GlobalId, every instance's text read on 1 and on N
# threads, and a full STEP write with its peak resident memory.
#
#   bench/store_speed.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the benchmarks (-DKESTRUM_BUILD_BENCH=ON; default
# build/release). The size in MB comes from KESTRUM_BENCH_SIZE (default 100); the file is kept in
# KESTRUM_BENCH_DIR (default /tmp/kestrum-bench) and written only when missing. The import runs in
# a process of its own pinned to the core KESTRUM_BENCH_CORE (default 0), RocksDB's background
# work included; the queries run on the cores KESTRUM_BENCH_CORES (a taskset list; default: any),
# the text reads on the thread counts KESTRUM_BENCH_THREADS (default "1 8"). Each STEP write runs
# alone in a process of its own, so that its peak resident memory is its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build/release}
program="$build/bin/rocks_db_file_storage_bench"
mb=${KESTRUM_BENCH_SIZE:-100}

require_program "$program"
input=$(generated_file "$mb")
store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
rmdir "$store"

cores=()
if [[ -n "${KESTRUM_BENCH_CORES:-}" ]]; then
    cores=(taskset -c "$KESTRUM_BENCH_CORES")
fi
run() {
    KESTRUM_STORE_BENCH_FILE="$input" KESTRUM_STORE_BENCH_STORE="$store" \
        KESTRUM_STORE_BENCH_THREADS="${KESTRUM_BENCH_THREADS:-1 8}" "$@"
}

run taskset -c "${KESTRUM_BENCH_CORE:-0}" "$program" --benchmark_filter='^BM_import/'
run "${cores[@]}" "$program" --benchmark_filter='^BM_(reopen|instance|get_inverse|read_text)'
run "${cores[@]}" "$program" --benchmark_filter='^BM_step_write/0/'
run "${cores[@]}" "$program" --benchmark_filter='^BM_step_write/1/'
