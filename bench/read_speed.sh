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
# process, so the figures include starting the program and loading the schema plug-in. A full read
# uses the cores the process may run on; "full, 1 core" is the same read under taskset -c 0.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
program="$build/bin/kestrum_info"
shared=${KESTRUM_SHARED_DIR:-../shared}
data=${KESTRUM_BENCH_DIR:-/tmp/kestrum-bench}
sizes=${KESTRUM_BENCH_SIZES:-100 400}

if [[ ! -x "$program" ]]; then
    echo "no $program: build with -DCMAKE_BUILD_TYPE=Release first" >&2
    exit 2
fi
mkdir -p "$data"

echo "| file | bytes | mode | seconds | MB/s | peak RSS (MB) | RSS / file size |"
echo "|---|---:|---|---:|---:|---:|---:|"
for mb in $sizes; do
    input="$data/gen_${mb}mb.ifc"
    if [[ ! -f "$input" ]]; then
        python3 "$shared/tools/gen_ifc.py" --mb "$mb" "$input" >/dev/null
    fi
    bytes=$(stat -c %s "$input")
    for mode in full "full, 1 core" paged lazy; do
        launcher=()
        case $mode in
            full) flags=() ;;
            "full, 1 core") flags=() launcher=(taskset -c 0) ;;
            paged) flags=(--paged) ;;
            lazy) flags=(--lazy) ;;
        esac
        # %e: elapsed seconds, %M: peak resident set in KiB.
        measured=$({ /usr/bin/time -f "%e %M" "${launcher[@]}" "$program" "${flags[@]}" "$input" >/dev/null; } 2>&1 |
            tail -n 1)
        read -r seconds kib <<<"$measured"
        awk -v f="$(basename "$input")" -v b="$bytes" -v m="$mode" -v s="$seconds" -v k="$kib" 'BEGIN {
            printf "| %s | %d | %s | %.2f | %.0f | %.0f | %.2f |\n", f, b, m, s, b / 1e6 / s, k / 1024, k * 1024 / b }'
    done
done
