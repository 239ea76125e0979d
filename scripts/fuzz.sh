#!/usr/bin/env bash
# Builds the reader's fuzz target (scripts/fuzz-build.sh) and runs it for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [WORKERS]
#
# SECONDS (default 60) bounds the run, WORKERS (default 1) fuzzing processes run side by side. The
# inputs it starts from are the committed regression inputs (tests/fuzz/regressions), read first,
# so that an old fault fails at once, and seeds made for this run by tests/fuzz/make_seeds.py:
# windows of a few statements of the repository's sample model and of every .ifc file of the shared
# samples folder. A failing input is written to build/fuzz/findings/ and the script fails; keep it
# in tests/fuzz/regressions once its fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
workers=${2:-1}
build=$root/build/fuzz
shared=${KESTRUM_SHARED_DIR:-$(cd .. && pwd)/shared}

bash scripts/fuzz-build.sh

# Seeds, and the new inputs this run finds, live only as long as the run.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/seeds" "$scratch/found"
samples=(examples/data/sample.ifc)
if [[ -d "$shared/samples" ]]; then
    mapfile -d '' -O 1 samples < <(find "$shared/samples" -name '*.ifc' -print0)
fi
python3 tests/fuzz/make_seeds.py "$scratch/seeds" "${samples[@]}"
mkdir -p "$build/findings"

# Longer inputs slow every run down without reaching new code. Every input is read in every mode
# and so reaches thousands of coverage features; the entropic schedule's per-feature bookkeeping
# then costs more than the reads themselves, and the plain schedule runs more than twice as many
# inputs in the same time. Naming newly covered functions would symbolize at run time; the log
# does not need them.
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 -entropic=0 -print_funcs=0
    -dict="$root/tests/fuzz/step.dict" -artifact_prefix="$build/findings/" -print_final_stats=1)
if [[ $workers -gt 1 ]]; then
    # Each worker logs to fuzz-<n>.log in the working folder; the log below gathers them.
    options+=(-jobs="$workers" -workers="$workers")
fi
log=$build/fuzz.log
echo "Fuzzing the reader for $seconds s with $workers worker(s); log in $log"
if ! (cd "$build" && "$build/bin/kestrum_reader_fuzzer" "${options[@]}" "$scratch/found" "$scratch/seeds" \
        "$root/tests/fuzz/regressions") >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "The fuzzer failed; its input is in $build/findings/" >&2
    exit 1
fi
grep "stat::number_of_executed_units" "$log" || true
