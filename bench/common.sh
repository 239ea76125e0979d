# Sourced by the benchmark scripts from the repository root.
shared=${KESTRUM_SHARED_DIR:-../shared}
data=${KESTRUM_BENCH_DIR:-/tmp/kestrum-bench}

# `generated_file MB` prints the path of a file of MB megabytes written by gen_ifc.py, kept in
# KESTRUM_BENCH_DIR (default /tmp/kestrum-bench) and written only when missing. The generator
# writes beside the final name and the file is renamed when complete, so an interrupted run never
# leaves a short file behind.
generated_file() {
    local input="$data/gen_${1}mb.ifc"
    if [[ ! -f "$input" ]]; then
        mkdir -p "$data" &&
            python3 "$shared/tools/gen_ifc.py" --mb "$1" "$input.partial" >/dev/null &&
            mv "$input.partial" "$input" || return
    fi
    echo "$input"
}

# `require_program PATH` stops the script with status 2 unless PATH is an executable.
require_program() {
    if [[ ! -x "$1" ]]; then
        echo "no $1: build with -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BUILD_BENCH=ON first" >&2
        exit 2
    fi
}
