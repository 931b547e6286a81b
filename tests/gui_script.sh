# shellcheck shell=bash
# Sourced by the GUI test scripts (gui_smoke.sh, drum_gui_smoke.sh,
# hidpi_gui.sh) after their arguments are checked: tools/x_session.sh, a
# scratch folder kept only when something failed, the children stopped at
# exit, the ok/fail lines and the wait for a program's window.

# shellcheck source=../tools/x_session.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../tools/x_session.sh"

me=${0##*/}
failed=0
keep=0
work=
xvfb_pid=
# Names of the variables that hold the children to stop at exit, in order;
# the X server (xvfb_pid) goes last, after the programs drawing on it.
gui_pids=()

# gui_work NAME: the scratch folder $work.
gui_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap gui_cleanup EXIT
}

gui_cleanup() {
    local rc=$? name
    trap - EXIT
    for name in "${gui_pids[@]}" xvfb_pid; do
        stop_pid "${!name:-}"
    done
    ((keep)) || rm -rf "$work"
    exit "$rc"
}

fail() {
    echo "FAIL: $*" >&2
    failed=1
}
ok() { echo "ok:   $*"; }
die() {
    echo "$me: FAILED: $*" >&2
    keep=1
    echo "$me: files kept in $work" >&2
    exit 1
}

# wait_window WHAT PID NAME_REGEX SECONDS LOG: sets window to the first
# visible window so named; dies when the program ends first (with LOG's
# tail) or none shows in time.
wait_window() {
    local what=$1 pid=$2 name=$3 seconds=$4 log=$5
    local deadline=$((SECONDS + seconds))
    window=
    until [[ -n $window ]]; do
        window=$(timeout 20 xdotool search --onlyvisible --name "$name" 2>/dev/null |
            head -n 1) || true
        [[ -n $window ]] && break
        ended "$pid" && die "$what ended by itself: $(tail -n 5 "$log")"
        ((SECONDS < deadline)) || die "$what: no window named '$name' within $seconds s"
        sleep 0.2
    done
}

# The last line: every check passed, or status 1 with the files kept.
gui_finish() {
    if ((failed)); then
        keep=1
        echo "$me: checks failed; files kept in $work" >&2
        exit 1
    fi
    echo "$me: all checks passed"
}
