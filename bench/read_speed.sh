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
# process, so the figures include starting the program and loading the schema plug-in. Every run
# is pinned to one core (KESTRUM_BENCH_CORE, default 0) and repeated KESTRUM_BENCH_RUNS times
# (default 3); the run of least CPU time (user + system) is reported, which is what a busy machine
# disturbs least, with its elapsed time. MB/s is reckoned on that CPU time.
#
# When the build has the benchmarks (-DKESTRUM_BUILD_BENCH=ON), model_lifetime_bench then times
# opening and closing (the model's destructor) of each file in-process.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build/release}
program="$build/bin/kestrum_info"
sizes=${KESTRUM_BENCH_SIZES:-100 400}

require_program "$program"

core=${KESTRUM_BENCH_CORE:-0}
runs=${KESTRUM_BENCH_RUNS:-3}

echo "| file | bytes | mode | CPU s | elapsed s | MB/s (CPU) | peak RSS (MB) | RSS / file size |"
echo "|---|---:|---|---:|---:|---:|---:|---:|"
for mb in $sizes; do
    input=$(generated_file "$mb")
    bytes=$(stat -c %s "$input")
    for mode in full paged lazy; do
        case $mode in
            full) flags=() ;;
            paged) flags=(--paged) ;;
            lazy) flags=(--lazy) ;;
        esac
        best=""
        for ((run = 0; run < runs; ++run)); do
            # %U, %S: user and system seconds, %e: elapsed seconds, %M: peak resident set in KiB.
            measured=$({ taskset -c "$core" /usr/bin/time -f "%U %S %e %M" "$program" "${flags[@]}" "$input" >/dev/null; } 2>&1 | tail -n 1)
            read -r user system elapsed kib <<<"$measured"
            cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
            if [[ -z "$best" ]] || awk -v a="$cpu" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
                best="$cpu $elapsed $kib"
            fi
        done
        read -r cpu elapsed kib <<<"$best"
        awk -v f="$(basename "$input")" -v b="$bytes" -v m="$mode" -v c="$cpu" -v e="$elapsed" -v k="$kib" 'BEGIN {
            printf "| %s | %d | %s | %.2f | %.2f | %.0f | %.0f | %.2f |\n", f, b, m, c, e, b / 1e6 / c, k / 1024, k * 1024 / b }'
    done
done

lifetime="$build/bin/model_lifetime_bench"
if [[ -x "$lifetime" ]]; then
    echo
    echo "| file | model | open, CPU s | close, CPU s | close / open |"
    echo "|---|---|---:|---:|---:|"
    for mb in $sizes; do
        input=$(generated_file "$mb")
        KESTRUM_READ_FILE="$input" taskset -c "$core" "$lifetime" --benchmark_format=csv 2>/dev/null |
            awk -F, -v f="$(basename "$input")" '
                NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
                { gsub(/"/, "", $1); sub(/\/.*/, "", $1)
                  printf "| %s | %s | %.3f | %.3f | %.3f |\n", f, $1, $column["\"open_s\""], $column["\"close_s\""],
                         $column["\"close_per_open\""] }'
    done
fi
