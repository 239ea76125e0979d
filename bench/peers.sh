#!/usr/bin/env bash
# Read speed and peak memory of kestrum_info next to two other open-source IFC readers, on the same
# IFC4 files written by gen_ifc.py, in the same run: IFC++ (Debian package libifcplusplus-dev), a
# full load into its entity objects, and web-ifc (npm package web-ifc), its OpenModel. Both are
# driven as black boxes by the small programs in bench/peers/.
#
#   bench/peers.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the example programs (default: build/release). IFC++ must be
# installed (apt-get install libifcplusplus-dev); its driver is compiled into BUILD_DIR/peers/, and
# web-ifc is installed there with npm when missing, so neither is part of the project's build.
# Sizes in MB come from KESTRUM_BENCH_SIZES (default "100"; "100 400" adds the large file); the
# files are kept in KESTRUM_BENCH_DIR (default /tmp/kestrum-bench) and written only when missing.
#
# As in read_speed.sh, every reader runs as a whole process (program start, schema loading, and for
# web-ifc starting Node and its WebAssembly module included), pinned to KESTRUM_BENCH_CORE (default
# 0; a list such as 0-7 gives the readers the whole machine), KESTRUM_BENCH_RUNS times (default 3);
# the run of least CPU time (user + system) is reported with its elapsed time and peak resident
# memory, and MB/s is the file size in 10^6 bytes over that run's elapsed time. The peers' drivers also time their reading and
# loading in-process (elapsed seconds, "load s"), which leaves out starting the process: for web-ifc
# that start (Node and its WebAssembly module) is over a second.
#
# Each reader prints the number of data-section instances it found. The script fails, naming the
# reader, when a count differs from that of kestrum's full read: on these files the three readers
# count the same instances (header entities are not counted by any of them).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build/release}
program="$build/bin/kestrum_info"
sizes=${KESTRUM_BENCH_SIZES:-100}
peers="$build/peers"
web_ifc_version=0.0.81

require_program "$program"
if [[ ! -f /usr/include/ifcpp/reader/ReaderSTEP.h ]]; then
    echo "no IFC++: apt-get install libifcplusplus-dev" >&2
    exit 2
fi
mkdir -p "$data" "$peers"

ifcpp="$peers/ifcpp_count"
if [[ ! -x "$ifcpp" || bench/peers/ifcpp_count.cpp -nt "$ifcpp" ]]; then
    g++ -std=c++17 -O2 bench/peers/ifcpp_count.cpp -o "$ifcpp" \
        -L/usr/lib/ifcplusplus -Wl,-rpath,/usr/lib/ifcplusplus -lIfcPlusPlus
fi
if [[ ! -f "$peers/node_modules/web-ifc/package.json" ]]; then
    npm install --prefix "$peers" --no-save --no-audit --no-fund --silent "web-ifc@$web_ifc_version" >&2
fi
export NODE_PATH="$peers/node_modules"

failures=0
output="$peers/output.txt"

# run_reader NAME FILE COMMAND...: prints a table row for the command's run of least CPU time and
# leaves the instance count that run printed in $count.
run_reader() {
    local name=$1 input=$2 load
    shift 2
    least_cpu_run "$output" "$@"
    count=$(awk '$1 == "instances:" { print $2 }' "$output")
    load=$(awk '$1 == "load_s:" { printf "%.2f", $2 }' "$output")
    awk -v f="$(basename "$input")" -v r="$name" -v b="$(stat -c %s "$input")" -v c="$cpu" -v e="$elapsed" -v k="$kib" \
        -v l="${load:--}" -v n="${count:-?}" 'BEGIN {
        printf "| %s | %s | %.2f | %.2f | %.0f | %.0f | %.2f | %s | %s |\n", f, r, c, e, (e > 0 ? b / 1e6 / e : 0),
               k / 1024, k * 1024 / b, l, n }'
}

echo "| file | reader | CPU s | elapsed s | MB/s | peak RSS (MiB) | RSS / file size | load s | instances |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
for mb in $sizes; do
    input=$(generated_file "$mb" IFC4)
    run_reader "kestrum full read" "$input" "$program" "$input"
    expected=$count
    if [[ -z "$expected" ]]; then
        echo "kestrum's full read printed no instance count for $input" >&2
        failures=1
    fi
    for reader in "kestrum lazy open" "IFC++ full load" "web-ifc OpenModel"; do
        case $reader in
            kestrum*) run_reader "$reader" "$input" "$program" --lazy "$input" ;;
            IFC++*) run_reader "$reader" "$input" "$ifcpp" "$input" ;;
            web-ifc*) run_reader "$reader" "$input" node bench/peers/web_ifc_count.js "$input" ;;
        esac
        if [[ "$count" != "$expected" ]]; then
            echo "$reader counts ${count:-no} instances in $input, kestrum's full read $expected" >&2
            failures=1
        fi
    done
done
exit "$failures"
