#!/usr/bin/env bash
# Read speed and peak memory of the three ways of opening a STEP file (full read of a whole-file
# buffer, full read through the page cache, lazy index), on files written by gen_ifc.py.
#
#   bench/read_speed.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the example programs (default: build/release, as
# scripts/setup.sh makes it). Sizes in MB come from KESTRUM_BENCH_SIZES (default "100 400"); the
# files are kept in KESTRUM_BENCH_DIR (default /tmp/kestrum-bench) and written only when missing.
# Each run is kestrum_info opening the file and counting its instances per type, timed as a whole
# process, so the figures include starting the program and loading the schema plug-in. Every way
# is run KESTRUM_BENCH_RUNS times (default 3) and the run of least CPU time (user + system) is
# reported, which is what a busy machine disturbs least, with its elapsed time. "full, all cores"
# and "lazy, all cores" read on every core of the machine; every other run is pinned to one core
# (KESTRUM_BENCH_CORE, default 0). MB/s is the file size in 10^6 bytes over the elapsed time, as in
# every benchmark script.
#
# When the build has the benchmarks (-DKESTRUM_BUILD_BENCH=ON), model_lifetime_bench then times
# opening and closing (the model's destructor) of each file in-process: pinned to one core in CPU
# seconds, and on all cores in elapsed seconds; and watched_file_bench times loading every instance
# of the lazily opened 100 MB file in random order, with and without looking at the file after each
# page read.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build/release}
program="$build/bin/kestrum_info"
sizes=${KESTRUM_BENCH_SIZES:-100 400}

require_program "$program"

echo "| file | bytes | mode | CPU s | elapsed s | MB/s | peak RSS (MiB) | RSS / file size |"
echo "|---|---:|---|---:|---:|---:|---:|---:|"
for mb in $sizes; do
    input=$(generated_file "$mb")
    bytes=$(stat -c %s "$input")
    for mode in "full, all cores" full paged "lazy, all cores" lazy; do
        cores=""
        case $mode in
            "full, all cores") flags=() cores="0-$(($(nproc --all) - 1))" ;;
            full) flags=() ;;
            paged) flags=(--paged) ;;
            "lazy, all cores") flags=(--lazy) cores="0-$(($(nproc --all) - 1))" ;;
            lazy) flags=(--lazy) ;;
        esac
        KESTRUM_BENCH_CORE=${cores:-${KESTRUM_BENCH_CORE:-0}} least_cpu_run /dev/null "$program" "${flags[@]}" "$input"
        awk -v f="$(basename "$input")" -v b="$bytes" -v m="$mode" -v c="$cpu" -v e="$elapsed" -v k="$kib" 'BEGIN {
            printf "| %s | %d | %s | %.2f | %.2f | %.0f | %.0f | %.2f |\n", f, b, m, c, e, b / 1e6 / e, k / 1024, k * 1024 / b }'
    done
done

lifetime="$build/bin/model_lifetime_bench"
if [[ -x "$lifetime" ]]; then
    echo
    echo "| file | model | cores | time | open s | close s | close / open |"
    echo "|---|---|---|---|---:|---:|---:|"
    for mb in $sizes; do
        input=$(generated_file "$mb")
        for cores in one all; do
            # One core: CPU seconds; all cores: elapsed seconds, of the reads that use them (a paged
            # read stays on one thread).
            pin=${KESTRUM_BENCH_CORE:-0} opening=open_s closing=close_s only=. clock=CPU
            if [[ $cores == all ]]; then
                pin="0-$(($(nproc --all) - 1))" opening=open_elapsed_s closing=close_elapsed_s only="full|lazy" clock=elapsed
            fi
            KESTRUM_READ_FILE="$input" taskset -c "$pin" "$lifetime" --benchmark_format=csv \
                --benchmark_filter="$only" 2>/dev/null |
                awk -F, -v f="$(basename "$input")" -v cores="$cores" -v clock="$clock" -v o="\"$opening\"" -v c="\"$closing\"" '
                    NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
                    { gsub(/"/, "", $1); sub(/\/.*/, "", $1)
                      printf "| %s | %s | %s | %s | %.3f | %.3f | %.3f |\n", f, $1, cores, clock, $column[o], $column[c],
                             $column[c] / $column[o] }'
        done
    done
fi

watch="$build/bin/watched_file_bench"
if [[ -x "$watch" ]]; then
    # What looking at the file after each page read costs loads made in random order, on the 100 MB
    # file, pinned to one core: the two ways take turns, KESTRUM_BENCH_RUNS times each, and the
    # median CPU time of each is reported.
    input=$(generated_file 100)
    folder=$(mktemp -d)
    for ((run = 0; run < ${KESTRUM_BENCH_RUNS:-3}; ++run)); do
        order="watched unwatched"
        if ((run % 2 == 1)); then
            order="unwatched watched"
        fi
        for way in $order; do
            KESTRUM_READ_FILE="$input" taskset -c "${KESTRUM_BENCH_CORE:-0}" "$watch" --benchmark_format=csv \
                --benchmark_filter="^$way/" 2>/dev/null | awk -F, '
                    NR == 1 { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); column[$i] = i }; next }
                    { print $column["loads_s"], $column["instances"], $column["fstat_calls"],
                            $column["loads_checked_more_than_once"], $column["fstat_s"] }' >>"$folder/$way"
        done
    done
    echo
    echo "| file | loads | pages read | loads reading two pages | watched CPU s | unwatched CPU s | watched / unwatched | in fstat s |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    # The middle value of column $2 of the lines of file $1 (the lower middle one of an even count).
    median() { sort -g -k"$2","$2" "$1" | awk -v c="$2" '{ value[NR] = $c } END { print value[int((NR + 1) / 2)] }'; }
    read -r _ loads pages two _ <"$folder/watched"
    watched=$(median "$folder/watched" 1) in_fstat=$(median "$folder/watched" 5)
    unwatched=$(median "$folder/unwatched" 1)
    awk -v f="$(basename "$input")" -v l="$loads" -v p="$pages" -v t="$two" -v w="$watched" -v u="$unwatched" \
        -v s="$in_fstat" 'BEGIN { printf "| %s | %d | %d | %d | %.2f | %.2f | %.3f | %.2f |\n", f, l, p, t, w, u, w / u, s }'
    rm -r "$folder"
fi
