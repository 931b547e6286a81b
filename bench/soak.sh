#!/usr/bin/env bash
# A day of frames through the real kalvex_spectrum: 86,400 frames at rate
# code 255, three channels, as fast as the line takes them (the simulator's
# --fast), in an X server of its own. It reads the frame count off the
# window as an operator would (select Text4, copy it) and reports it against
# the frames sent, the peak RSS after the first frames and at the end, and
# the wall time. A measurement, not a test: it exits 0 whatever it finds,
# unless the run itself cannot be made.
#   bench/soak.sh BUILD_DIR [FRAMES]
set -euo pipefail

me=${0##*/}
if [[ $# -lt 1 || $# -gt 2 || ${2:-1} == *[!0-9]* ]]; then
    echo "Usage: $me BUILD_DIR [FRAMES]   (FRAMES default 86400)" >&2
    exit 2
fi
build=$1
frames=${2:-86400}
tools="$(cd "$(dirname "$0")" && pwd)/../tools"
session=$tools/run_demo_session.sh
# shellcheck source=../tools/x_session.sh
source "$tools/x_session.sh"
load_places "$build/kalvex_spectrum" || exit 2
# Text4, the frame count, is read by a click in its middle.
text4_middle=$(middle_of Text4)
for tool in xclip xdotool; do
    command -v "$tool" >/dev/null || { echo "$me: needs $tool (tools/setup.sh installs it)" >&2; exit 2; }
done
out=$(mktemp "${TMPDIR:-/tmp}/kalvex-soak.XXXXXX")
trap 'rm -f "$out"' EXIT

# Runs inside the session, with the program, its window and the simulator's log.
hook=$(cat <<'HOOK'
set -euo pipefail
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$KALVEX_PID/status"; }
# SOAK_TEXT4: the middle of Text4, in client px.
text4() {
    local try got x y
    read -r x y <<<"$SOAK_TEXT4"
    eval "$(xdotool getwindowgeometry --shell "$KALVEX_WINDOW")"
    for try in 1 2 3; do
        # Emptied first, so a copy that did not happen reads as nothing, not as an old count.
        printf '' | xclip -selection clipboard
        xdotool mousemove $((X + x)) $((Y + KALVEX_MENU + y)) click 1 key ctrl+a ctrl+c
        sleep 0.5
        got=$(xclip -o -selection clipboard 2>/dev/null || true)
        [[ $got =~ ^[0-9]+$ ]] && { echo "$got"; return; }
    done
    echo "?"
}
sent() { grep -c 'frame [0-9]* sent' "$KALVEX_SIM_LOG" || true; }
start=$SECONDS
rss_start=$(hwm)
# Text4 changes with every frame while they stream, and a new text clears
# the selection that a copy needs: read it only once the line is quiet.
until (($(sent) >= SOAK_FRAMES)); do
    sleep 10
    kill -0 "$KALVEX_PID" 2>/dev/null || { echo "the program ended"; exit 1; }
done
sleep 5
last=$(text4)
until [[ $(text4) == "$last" ]]; do
    sleep 5
    last=$(text4)
done
echo "frames sent:     $(sent)"
echo "frames counted:  $last (the first frame after opening is not counted: $((SOAK_FRAMES - 1)) expected)"
echo "peak RSS:        ${rss_start} kB after the first 100 frames, $(hwm) kB at the end: growth $(($(hwm) - rss_start)) kB"
echo "wall time:       $((SECONDS - start + ${SOAK_BEFORE:-0})) s"
HOOK
)

begin=$SECONDS
SOAK_FRAMES=$frames SOAK_TEXT4=$text4_middle "$session" "$build/kalvex_spectrum" "$build/tools/kalvex_sim" \
    --layout spectrum --frames 100 --settle 0 --timeout 600 --hook "$hook" \
    -- --rate-code 255 --channels 123 --fast --frames "$frames" | tee "$out" |
    grep -E '^(frames|peak|wall)|FAILED' || true
echo "whole run:       $((SECONDS - begin)) s, X server and start-up included"
