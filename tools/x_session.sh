# Sourced by the scripts that run a program in an X server of their own
# (tools/run_demo_session.sh, tests/gui_script.sh for the GUI tests,
# bench/soak.sh, bench/measure_drum_live.sh): children that end cleanly, one
# way to start the server, and the controls' places from the layout tables.

# True once the process is gone or a zombie: a child stays visible to kill -0
# until it is waited for.
ended() {
    local state
    state=$(sed -n 's/^.*) \([A-Za-z]\).*$/\1/p' "/proc/$1/stat" 2>/dev/null) || return 0
    [[ -z $state || $state == Z ]]
}

# TERM, five seconds' grace, then KILL; waited for either way.
stop_pid() {
    local pid=$1 i
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        ended "$pid" && break
        sleep 0.1
    done
    ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# start_x_server DIR TIMEOUT [XVFB_ARGS...]: an Xvfb on whatever display
# number is free, its log in DIR/xvfb.log. Sets xvfb_pid and exports DISPLAY;
# returns 1 with a reason on stderr if it is not up within TIMEOUT seconds.
start_x_server() {
    local dir=$1 timeout=$2
    shift 2
    local extra=("$@")
    [[ ${#extra[@]} -gt 0 ]] || extra=(-screen 0 1600x1000x24)
    : >"$dir/display"
    # -noreset: Xvfb resets when its last client goes, and refuses a program
    # that connects meanwhile; a probe run before the window exists is such
    # a client.
    Xvfb -displayfd 3 -noreset "${extra[@]}" -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    local deadline=$((SECONDS + timeout))
    until grep -q '^[0-9]' "$dir/display" 2>/dev/null; do
        if ended "$xvfb_pid"; then
            echo "the X server ended at start: $(tail -n 3 "$dir/xvfb.log")" >&2
            return 1
        fi
        if ((SECONDS >= deadline)); then
            echo "the X server did not start within $timeout s" >&2
            return 1
        fi
        sleep 0.1
    done
    DISPLAY=:$(head -n 1 "$dir/display")
    export DISPLAY
}

# load_places PROGRAM_FILE [PROGRAM_NAME]: client=(...) and NAME=(...) for
# each control (see layout_places.sh, which the build writes beside the
# programs; KALVEX_LAYOUT_PLACES names another). PROGRAM_NAME defaults to the
# file's name.
load_places() {
    local file=${KALVEX_LAYOUT_PLACES:-$(dirname "$1")/layout_places.sh}
    if [[ ! -r $file ]]; then
        echo "no $file: build the target kalvex_layout_places_file first" >&2
        return 1
    fi
    # shellcheck source=/dev/null
    source "$file"
    kalvex_places "${2:-${1##*/}}"
}

# The middle of a place's box: "X Y" in client px.
middle_of() {
    local -n box=$1
    echo "$((box[0] + box[2] / 2)) $((box[1] + box[3] / 2))"
}
