# Sourced by the measurement scripts: a scratch folder, and the processes
# started there stopped however the script ends.
#   bench_work NAME        sets work to a new folder named after NAME
#   pids+=($!)             after starting a background process
#   need_programs FILE...  exits 2 naming the first that is not executable

bench_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    pids=()
    trap bench_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

bench_cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}

need_programs() {
    local f
    for f in "$@"; do
        [[ -x $f ]] || { echo "$me: not built: $f" >&2; exit 2; }
    done
}
