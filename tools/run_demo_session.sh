#!/usr/bin/env bash
# Runs a monitor program against the digitizer simulator.
#
# Headless (default): an X server of its own, port 1 chosen with the mouse and
# keyboard as a person would, screenshots on request. Used by the demo and by
# the GUI smoke test.
# --show: on the current display, for a person to use; ends when the program does.
set -euo pipefail

me=${0##*/}
# shellcheck source=x_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

usage() {
    cat <<EOF
Usage: $me PROGRAM SIM [--screenshot FILE] [--before FILE] [--frames N]
          [--timeout SECONDS] [--settle SECONDS] [--hook COMMAND]
          [--click-exit STATUS_FILE] [--layout spectrum|mini|wide] [-- SIM_ARGS...]
       $me PROGRAM SIM --show [-- SIM_ARGS...]

Starts SIM (the digitizer simulator) on a pseudo-terminal and PROGRAM with it
as port 1.

Headless, in an X server of its own:
  --screenshot FILE   save the window once the program has handled N frames
  --before FILE       save the window as it first settles, before a port is chosen
  --frames N          frames to wait for after port 1 opens (default 3);
                      0: only wait for the program to open the port
  --timeout SECONDS   deadline for each wait (default 60)
  --settle SECONDS    extra wait once the frames are in (default 1)
  --hook COMMAND      then run 'bash -c COMMAND' with DISPLAY, KALVEX_PID,
                      KALVEX_WINDOW, KALVEX_MENU (the menu bar's height in
                      px) and KALVEX_SIM_LOG (the simulator's -v log) set,
                      while everything still runs; its failure fails the run
  --click-exit FILE   last, click EXIT and write the program's exit status to
                      FILE ("running" if it had not ended by the deadline)
  --layout NAME       the window's layout, when PROGRAM's name does not tell it

  --show              on the current display: wait for the program
                      to be closed; port 1 is the simulator
Arguments after -- go to SIM.
EOF
}

die() {
    echo "$me: $*" >&2
    exit 1
}
say() { echo "$me: $*"; }

[[ ${1:-} == -h || ${1:-} == --help ]] && { usage; exit 0; }
[[ $# -ge 2 ]] || { usage >&2; exit 2; }
program=$1
sim=$2
shift 2

show=0
screenshot=
before=
frames=3
timeout=60
settle=1
hook=
click_exit=
layout=
sim_args=()
while [[ $# -gt 0 ]]; do
    case $1 in
    --show) show=1 ;;
    --screenshot) screenshot=${2:?--screenshot needs a file} && shift ;;
    --before) before=${2:?--before needs a file} && shift ;;
    --frames) frames=${2:?--frames needs a number} && shift ;;
    --timeout) timeout=${2:?--timeout needs seconds} && shift ;;
    --settle) settle=${2:?--settle needs seconds} && shift ;;
    --hook) hook=${2:?--hook needs a command} && shift ;;
    --click-exit) click_exit=${2:?--click-exit needs a file} && shift ;;
    --layout) layout=${2:?--layout needs a name} && shift ;;
    --) shift && sim_args=("$@") && break ;;
    -h | --help) usage && exit 0 ;;
    *) usage >&2 && exit 2 ;;
    esac
    shift
done
[[ $frames =~ ^[0-9]+$ ]] || die "--frames: not a number: $frames"
[[ $timeout =~ ^[0-9]+$ && $timeout -gt 0 ]] || die "--timeout: not a positive whole number: $timeout"
[[ $settle =~ ^[0-9]+([.][0-9]+)?$ ]] || die "--settle: not a number: $settle"
[[ -x $program ]] || die "not an executable program: $program"
[[ -x $sim ]] || die "not an executable simulator: $sim"

# ---- children and cleanup ---------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-session.XXXXXX")
prog_pid=
sim_pid=
xvfb_pid=
hook_pid=

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    # The program first, so it lets go of the port before the simulator goes.
    stop_pid "$hook_pid"
    stop_pid "$prog_pid"
    stop_pid "$sim_pid"
    stop_pid "$xvfb_pid"
    rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_logs() {
    local f
    for f in "$tmp"/*.log; do
        [[ -s $f ]] || continue
        echo "---- ${f##*/} (last lines) ----" >&2
        tail -n 15 "$f" >&2
    done
}

fail() {
    echo "$me: FAILED: $*" >&2
    show_logs
    exit 1
}

check_alive() {
    if [[ -n $prog_pid ]] && ended "$prog_pid"; then fail "the program ended by itself"; fi
    if [[ -n $sim_pid ]] && ended "$sim_pid"; then fail "the simulator ended by itself"; fi
    if [[ -n $xvfb_pid ]] && ended "$xvfb_pid"; then fail "the X server ended by itself"; fi
    return 0
}

start_sim() {
    local extra=("$@")
    "$sim" "${extra[@]}" --link "$tmp/port" "${sim_args[@]}" >"$tmp/sim-out.log" 2>"$tmp/sim.log" &
    sim_pid=$!
    local deadline=$((SECONDS + timeout))
    until [[ -L $tmp/port ]]; do
        ended "$sim_pid" && fail "the simulator ended before making its port"
        ((SECONDS < deadline)) || fail "the simulator made no port within ${timeout} s"
        sleep 0.1
    done
}

# ---- on a person's display ----------------------------------------------------

if ((show)); then
    [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]] || die "--show needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set"
    start_sim
    say "port 1 is the simulator ($(readlink "$tmp/port")); choose 1 in the port list"
    "$program" "$tmp/port" &
    prog_pid=$!
    status=0
    wait "$prog_pid" || status=$?
    prog_pid=
    say "the program ended with status $status"
    exit "$status"
fi

# ---- headless -------------------------------------------------------------------

if [[ -z $layout ]]; then
    case ${program##*/} in
    *mini*) layout=mini ;;
    *wide*) layout=wide ;;
    *) layout=spectrum ;;
    esac
fi
case $layout in
spectrum | mini | wide) ;;
*) die "--layout: expected spectrum, mini or wide, got $layout" ;;
esac
# client, Combo1 (the port list), Command1 (EXIT): px in the client area.
load_places "$program" "kalvex_$layout" || die "no places for the $layout layout"

xdo() { timeout 20 xdotool "$@"; }

start_x_server "$tmp" "$timeout" 2>"$tmp/x-start.log" || fail "$(cat "$tmp/x-start.log")"
say "X server on $DISPLAY"

start_sim -v
say "simulator on $(readlink "$tmp/port")"

mkdir -m 700 "$tmp/xdg"
QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$tmp/xdg "$program" "$tmp/port" >"$tmp/program.log" 2>&1 &
prog_pid=$!
say "started ${program##*/} (pid $prog_pid)"

window=
deadline=$((SECONDS + timeout))
while :; do
    check_alive
    window=$(xdo search --onlyvisible --name '^Kalvex - ' 2>/dev/null | head -n 1) || true
    [[ -n $window ]] && break
    ((SECONDS < deadline)) || fail "no window captioned 'Kalvex - ...' within ${timeout} s"
    sleep 0.2
done
eval "$(xdo getwindowgeometry --shell "$window")"
win_x=$X win_y=$Y
[[ $WIDTH -eq ${client[0]} && $HEIGHT -gt ${client[1]} ]] ||
    fail "window is ${WIDTH}x${HEIGHT}, expected ${client[0]} wide and over ${client[1]} high ($layout layout)"
menu=$((HEIGHT - client[1]))
say "window $window at $win_x,$win_y, ${WIDTH}x${HEIGHT} (menu bar $menu px)"

# Client coordinates to screen coordinates.
at() { echo "$((win_x + $1)) $((win_y + menu + $2))"; }

visible_windows() { xdo search --onlyvisible --pid "$prog_pid" 2>/dev/null | wc -l; }

# Two captures alike in a row, and not a blank area, mean painting is done.
capture_settled() {
    local out=$1 last='' now colours
    local deadline=$((SECONDS + timeout))
    while :; do
        check_alive
        if import -window "$window" "$tmp/capture.ppm" 2>/dev/null; then
            now=$(md5sum <"$tmp/capture.ppm")
            colours=$(convert "$tmp/capture.ppm" -format '%k' info:)
            if [[ $now == "$last" && $colours -gt 1 ]]; then
                convert "$tmp/capture.ppm" "$out"
                return 0
            fi
            last=$now
        fi
        ((SECONDS < deadline)) || fail "the window did not settle within ${timeout} s"
        sleep 0.3
    done
}

if [[ -n $before ]]; then
    capture_settled "$before"
    say "saved the window before choosing a port: $before"
fi

# Port 1 from the port list: the arrow opens the list, Home picks the first item.
choose_port_1() {
    local arrow deadline attempt
    arrow=$(at $((Combo1[0] + Combo1[2] - 8)) $((Combo1[1] + Combo1[3] / 2)))
    for ((attempt = 1; attempt <= 3; attempt++)); do
        check_alive
        # shellcheck disable=SC2086
        xdo mousemove $arrow click 1
        deadline=$((SECONDS + 10))
        until (($(visible_windows) > 1)); do
            check_alive
            ((SECONDS < deadline)) || break
            sleep 0.1
        done
        (($(visible_windows) > 1)) || continue
        xdo key Home Return
        deadline=$((SECONDS + 10))
        until (($(visible_windows) <= 1)); do
            check_alive
            ((SECONDS < deadline)) || break
            sleep 0.1
        done
        (($(visible_windows) <= 1)) && return 0
        xdo key Escape
    done
    fail "could not choose port 1 from the port list"
}

wait_for_log() {
    local pattern=$1 count=$2 what=$3
    local deadline=$((SECONDS + timeout))
    until (($(grep -cE "$pattern" "$tmp/sim.log" || true) >= count)); do
        check_alive
        grep -q 'reader closed the port' "$tmp/sim.log" && fail "the program closed the port while waiting for $what"
        ((SECONDS < deadline)) || fail "no $what within ${timeout} s"
        sleep 0.2
    done
}

choose_port_1
say "chose port 1"
wait_for_log 'reader opened the port' 1 "opening of the port by the program"
say "the program opened the port"
if ((frames > 0)); then
    # The frame after the N-th is out only once the N-th had a second to be read.
    wait_for_log 'frame [0-9]+ sent' $((frames + 1)) "$((frames + 1)) frames sent"
    say "the simulator has sent $((frames + 1)) frames"
fi
sleep "$settle"
check_alive

if [[ -n $screenshot ]]; then
    import -window "$window" "$screenshot" || fail "could not save the screenshot $screenshot"
    say "saved the window: $screenshot"
fi

if [[ -n $hook ]]; then
    KALVEX_PID=$prog_pid KALVEX_WINDOW=$window KALVEX_MENU=$menu KALVEX_SIM_LOG=$tmp/sim.log \
        bash -c "$hook" &
    hook_pid=$!
    hook_status=0
    wait "$hook_pid" || hook_status=$?
    hook_pid=
    ((hook_status == 0)) || fail "the hook failed with status $hook_status"
    check_alive
fi

if [[ -n $click_exit ]]; then
    # shellcheck disable=SC2046
    xdo mousemove $(at $(middle_of Command1)) click 1
    say "clicked EXIT"
    deadline=$((SECONDS + timeout))
    until ended "$prog_pid" || ((SECONDS >= deadline)); do sleep 0.2; done
    if ended "$prog_pid"; then
        status=0
        wait "$prog_pid" || status=$?
        prog_pid=
        say "the program ended with status $status"
        echo "$status" >"$click_exit"
    else
        say "the program was still running ${timeout} s after EXIT"
        echo running >"$click_exit"
    fi
fi
exit 0
