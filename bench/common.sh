# shellcheck shell=bash
# Sourced by the measurement scripts: their command line, a scratch folder,
# and the processes started there stopped however the script ends.
#   bench_build_keep N_NAME DEFAULT "$@"
#                          `BUILD_DIR [N] [KEEP_DIR]`: sets build (absolute),
#                          count (N or DEFAULT) and keep, or exits 2
#   bench_work NAME        sets work to a new folder named after NAME
#   pids+=($!)             after starting a background process
#   need_programs FILE...  exits 2 naming the first that is not executable

bench_build_keep() {
    local name=$1 default=$2
    shift 2
    if [[ $# -lt 1 || $# -gt 3 ]]; then
        echo "Usage: $me BUILD_DIR [$name] [KEEP_DIR]" >&2
        exit 2
    fi
    # shellcheck disable=SC2034 # for the script that sources this
    build=$(cd "$1" && pwd) count=${2:-$default} keep=${3:-}
}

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
