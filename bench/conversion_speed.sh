#!/usr/bin/env bash
# Conversion speed through the stand-in IFC mapping and the polyhedral kernel on 1, 2, 4 and 8
# threads, on a file written by gen_ifc.py: elements per second of elapsed time and the speed-up
# over one thread, measured by bench/conversion_bench.cpp, which reads the model once outside the
# timing and times the iteration alone (iterator set-up, conversion, taking every element).
#
#   bench/conversion_speed.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the benchmarks and the tests' plug-ins (-DKESTRUM_BUILD_BENCH=ON;
# default build/release). The size in MB comes from KESTRUM_BENCH_SIZE (default 100); the file is
# kept in KESTRUM_BENCH_DIR (default /tmp/kestrum-bench) and written only when missing. Each thread
# count runs KESTRUM_BENCH_RUNS times (default 3) and the fastest run is reported, the one a busy
# machine disturbed least. The load averages before and after are printed with the table: on a
# machine shared with other work the speed-ups say little without them.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build/release}
program="$build/bin/conversion_bench"
mb=${KESTRUM_BENCH_SIZE:-100}
runs=${KESTRUM_BENCH_RUNS:-3}

require_program "$program"
input=$(generated_file "$mb")

echo "$(basename "$input"), $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| threads | elements | elapsed s | elements/s | process CPU s | speed-up | target (0.8 × threads) |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
KESTRUM_CONVERSION_BENCH_FILE="$input" "$program" --benchmark_repetitions="$runs" --benchmark_format=csv 2>/dev/null |
    awk -F, '
        NR == 1 { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); column[$i] = i }; next }
        { gsub(/"/, "", $1) }
        # One row per run: "BM_convert/<threads>/real_time"; the aggregate rows carry a suffix.
        $1 ~ /^BM_convert\/[0-9]+\/real_time$/ {
            split($1, part, "/"); n = part[2] + 0
            rate = $column["items_per_second"]
            if (!(n in best) || rate > best[n]) {
                best[n] = rate; elapsed[n] = $column["real_time"]; cpu[n] = $column["process_cpu_s"]
                elements[n] = $column["elements"]
            }
            if (!(n in seen)) { seen[n] = 1; order[++count] = n }
        }
        END {
            for (k = 1; k <= count; ++k) {
                n = order[k]
                printf "| %d | %d | %.2f | %.0f | %.2f | %.2f | %.1f |\n", n, elements[n], elapsed[n], best[n], cpu[n],
                       best[n] / best[order[1]], 0.8 * n
            }
        }'
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
