# Sourced by the benchmark scripts.
#
# least_cpu_run OUTPUT COMMAND...: runs COMMAND KESTRUM_BENCH_RUNS times (default 3), each pinned
# to KESTRUM_BENCH_CORE (default 0; a list such as 0-7 allows several cores) and timed as a whole
# process, and sets cpu (user + system seconds), elapsed (seconds) and kib (peak resident set) to
# those of the run of least CPU time, which is what a busy machine disturbs least; that run's
# standard output is copied to OUTPUT. A run that exits with an error is reported and still counts.
least_cpu_run() {
    local output=$1 folder run user system elapsed_s peak total
    shift
    folder=$(mktemp -d)
    cpu="" elapsed="" kib=""
    for ((run = 0; run < ${KESTRUM_BENCH_RUNS:-3}; ++run)); do
        # %U, %S: user and system seconds, %e: elapsed seconds, %M: peak resident set in KiB.
        if ! taskset -c "${KESTRUM_BENCH_CORE:-0}" /usr/bin/time -o "$folder/time" -f "%U %S %e %M" "$@" \
            >"$folder/output"; then
            echo "$* exited with an error" >&2
        fi
        # The last line: a failed command's status comes first.
        read -r user system elapsed_s peak < <(tail -n 1 "$folder/time")
        total=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
        if [[ -z "$cpu" ]] || awk -v a="$total" -v b="$cpu" 'BEGIN { exit !(a < b) }'; then
            cpu=$total elapsed=$elapsed_s kib=$peak
            cp "$folder/output" "$output"
        fi
    done
    rm -r "$folder"
}
