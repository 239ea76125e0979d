#!/usr/bin/env bash
# Stress run of the reader on a generated file of about 1 GB (run on demand, not in CI): the file is
# opened through the page cache and, separately, lazily, each in a process of its own; the model's
# instance counts per type, and a few thousand instances looked up by id and by GlobalId, are
# checked against the text itself; open time, query time and peak resident memory are reported.
#
#   bench/stress_1gb.sh [BUILD_DIR]
#
# BUILD_DIR is a Release build with the benchmarks (default build/bench, configured and built here
# when it has no large_file_bench yet). KESTRUM_STRESS_MB sets the size in MB (default 1000). The
# file is written by gen_ifc.py into a temporary folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
shared=${KESTRUM_SHARED_DIR:-$(cd .. && pwd)/shared}
mb=${KESTRUM_STRESS_MB:-1000}
program="$build/bin/large_file_bench"

if [[ ! -x "$program" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BUILD_BENCH=ON -DKESTRUM_BUILD_TESTS=OFF \
        -DKESTRUM_SHARED_DIR="$shared" >/dev/null
    cmake --build "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input="$work/stress.ifc"
answers="$work/expected.txt"

echo "Writing about $mb MB with gen_ifc.py..." >&2
python3 "$shared/tools/gen_ifc.py" --mb "$mb" "$input" >/dev/null
bytes=$(stat -c %s "$input")

# The answers, counted in the text without the reader under test (the generator writes one
# instance per line): instances per type, and every 1009th instance and the last one as probes,
# with the GlobalId when the first attribute is a 22-character string.
echo "Counting instances in the text..." >&2
awk -F'[=(]' '
function probe_line(line, id, type,    rest, guid) {
    guid = ""
    rest = substr(line, index(line, "(") + 1)
    if (substr(rest, 1, 1) == "\047") {
        rest = substr(rest, 2)
        guid = substr(rest, 1, index(rest, "\047") - 1)
        if (length(guid) != 22) guid = ""
    }
    print "probe", id, type, guid
}
/^#[0-9]+=/ {
    ++n
    ++count[$2]
    last = $0; last_id = substr($1, 2); last_type = $2
    if (n % 1009 == 1) probe_line($0, substr($1, 2), $2)
}
END {
    probe_line(last, last_id, last_type)
    print "instances", n
    for (t in count) print "type", t, count[t]
}' "$input" >"$answers"

echo "| mode | bytes | instances | open s | queries s | MB/s (open) | peak RSS (MiB) | RSS / file size |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for mode in paged lazy; do
    KESTRUM_LARGE_FILE="$input" KESTRUM_LARGE_FILE_EXPECTED="$answers" "$program" \
        --benchmark_filter="^${mode}_open_and_queries/" --benchmark_out="$work/$mode.json" \
        --benchmark_out_format=json >/dev/null 2>"$work/$mode.log" || { cat "$work/$mode.log" >&2; exit 1; }
    python3 - "$work/$mode.json" "$mode" "$bytes" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
mode, size = sys.argv[2], int(sys.argv[3])
if run.get("error_occurred"):
    sys.exit(f"{mode}: {run['error_message']}")
rss = run["peak_rss_MB"]
print(f"| {mode} | {size} | {int(run['instances'])} | {run['open_s']:.2f} | {run['queries_s']:.3f} | "
      f"{size / 1e6 / run['open_s']:.0f} | {rss:.0f} | {rss * 2**20 / size:.2f} |")
PY
done
