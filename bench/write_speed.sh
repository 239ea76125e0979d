#!/usr/bin/env bash
# Writing a model held in memory as STEP text against reading the same file, both on one core, and
# the system calls that writing makes.
#
#   bench/write_speed.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the benchmarks (-DKESTRUM_BUILD_BENCH=ON; default
# build/release). The size in MB comes from KESTRUM_BENCH_SIZE (default 100); the file is kept in
# KESTRUM_BENCH_DIR (default /tmp/kestrum-bench) and written only when missing, and the text written
# back goes beside it for the run. file_writing_bench reads the file in full and writes the model back, each
# timed in-process in CPU seconds (user and system), pinned to the core KESTRUM_BENCH_CORE (default
# 0); it runs KESTRUM_BENCH_RUNS times (default 3) and the run of least CPU time is reported, which
# is what a busy machine disturbs least. Then strace counts the write() and writev() calls that one
# more run makes on the file it writes.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build/release}
program="$build/bin/file_writing_bench"
mb=${KESTRUM_BENCH_SIZE:-100}

require_program "$program"
if ! command -v strace >/dev/null; then
    echo "no strace: apt-get install strace" >&2
    exit 2
fi
input=$(generated_file "$mb")
output=$(mktemp --suffix=.ifc -p "$data" written_XXXXXX)
trace=$(mktemp)
trap 'rm -f "$output" "$trace"' EXIT

run() {
    KESTRUM_READ_FILE="$input" KESTRUM_WRITE_FILE="$output" taskset -c "${KESTRUM_BENCH_CORE:-0}" "$@"
}

best_read="" best_write=""
for ((run = 0; run < ${KESTRUM_BENCH_RUNS:-3}; ++run)); do
    read -r read_s write_s < <(run "$program" --benchmark_format=csv 2>/dev/null |
        awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
                 { print $column["\"read_s\""], $column["\"write_s\""] }')
    if [[ -z "$best_read" ]] || awk -v a="$read_s" -v b="$write_s" -v c="$best_read" -v d="$best_write" \
        'BEGIN { exit !(a + b < c + d) }'; then
        best_read=$read_s best_write=$write_s
    fi
done

# -P: only the calls on the written file, not the benchmark's report.
run strace -f -c -P "$output" -e trace=write,writev -o "$trace" "$program" >/dev/null 2>&1
calls=$(awk '$NF == "write" || $NF == "writev" { calls += $4 } END { print calls + 0 }' "$trace")
bytes=$(stat -c %s "$output")

echo "| file | bytes written | read s | write s | write / read | write() + writev() calls | bytes per call |"
echo "|---|---:|---:|---:|---:|---:|---:|"
awk -v f="$(basename "$input")" -v b="$bytes" -v r="$best_read" -v w="$best_write" -v c="$calls" 'BEGIN {
    printf "| %s | %d | %.2f | %.2f | %.2f | %d | %.0f |\n", f, b, r, w, w / r, c, b / c }'
