#!/usr/bin/env bash
# The built program in an X server of its own, driven as a person would: the
# button colours before and after port 1 starts reading, then EXIT.
set -euo pipefail

me=${0##*/}
if [[ $# -ne 2 ]]; then
    echo "Usage: $me PROGRAM SIM" >&2
    exit 2
fi
program=$1
sim=$2
session="$(cd "$(dirname "$0")" && pwd)/../tools/run_demo_session.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-smoke.XXXXXX")
keep=0
trap '((keep)) || rm -rf "$work"' EXIT

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# kalvex_spectrum's client area, and its buttons there (left top width height).
client_height=710
read_data=(232 56 105 41)
exit_button=(1128 8 97 41)
tolerance=2 # per channel, out of 255
# The time graphs, and the least of their trace's pixels that shows a trace.
cw1=(40 104 881 193)
cw2=(40 296 881 193)
cw3=(40 488 881 193)
min_trace_pixels=200

echo "== running ${program##*/} against the simulator, port 1, 3 frames"
if ! "$session" "$program" "$sim" --layout spectrum --timeout 40 \
    --before "$work/before.png" --screenshot "$work/after.png" --click-exit "$work/exit-status"; then
    echo "FAIL: the session did not run to the end (see above)" >&2
    exit 1
fi

rgb_at() {
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]\n" info:
}

near() { (($1 - $2 <= tolerance && $2 - $1 <= tolerance)); }

# The face on both sides of the caption, clear of the border.
check_face() {
    local image=$1 name=$2 want=$3 menu=$4
    local -n place=$5
    local y=$((menu + place[1] + place[3] / 2)) x r g b wr wg wb got
    wr=$((16#${want:0:2})) wg=$((16#${want:2:2})) wb=$((16#${want:4:2}))
    for x in $((place[0] + 6)) $((place[0] + place[2] - 7)); do
        read -r r g b < <(rgb_at "$image" "$x" "$y")
        got=$(printf '%02X%02X%02X' "$r" "$g" "$b")
        if near "$r" "$wr" && near "$g" "$wg" && near "$b" "$wb"; then
            echo "ok:   $name face at ($x,$y) is $got"
        else
            fail "$name face at ($x,$y) is $got, expected $want"
        fi
    done
}

menu_of() {
    local h
    h=$(identify -format '%h' "$1")
    local menu=$((h - client_height))
    if ((menu < 0 || menu > 60)); then
        echo "FAIL: $1 is $h px high, not a ${client_height} px client area with a menu bar" >&2
        exit 1
    fi
    echo "$menu"
}

echo "== before choosing a port"
menu=$(menu_of "$work/before.png")
check_face "$work/before.png" "READ DATA" FF0000 "$menu" read_data
check_face "$work/before.png" "EXIT" FFE0C0 "$menu" exit_button

echo "== after port 1 has been read from"
menu=$(menu_of "$work/after.png")
check_face "$work/after.png" "READ DATA" 00C000 "$menu" read_data
check_face "$work/after.png" "EXIT" FF0000 "$menu" exit_button

# Pixels of exactly the trace colour inside a graph's box: the traces are
# drawn without antialiasing, and nothing else there has their colours.
count_colour() {
    local image=$1 colour=$2
    local -n box=$3
    convert "$image" -crop "${box[2]}x${box[3]}+${box[0]}+$((box[1] + $4))" +repage \
        -fill black +opaque "#$colour" -fill white -opaque "#$colour" \
        -format '%[fx:int(mean*w*h+0.5)]' info:
}

check_trace() {
    local image=$1 name=$2 colour=$3 menu=$4 box=$5 n
    n=$(count_colour "$image" "$colour" "$box" "$menu")
    if ((n >= min_trace_pixels)); then
        echo "ok:   $name shows its trace: $n pixels of $colour"
    else
        fail "$name shows $n pixels of its trace colour $colour, expected at least $min_trace_pixels"
    fi
}

echo "== before choosing a port, the time graphs are empty"
for g in "CW1 00FF00 cw1" "CW2 FFFF00 cw2" "CW3 FF0000 cw3"; do
    read -r name colour box <<<"$g"
    n=$(count_colour "$work/before.png" "$colour" "$box" "$(menu_of "$work/before.png")")
    ((n == 0)) && echo "ok:   $name is empty" || fail "$name shows $n pixels of $colour before any frame"
done

echo "== after 3 frames of the simulator's sines, each time graph shows its trace"
check_trace "$work/after.png" CW1 00FF00 "$menu" cw1
check_trace "$work/after.png" CW2 FFFF00 "$menu" cw2
check_trace "$work/after.png" CW3 FF0000 "$menu" cw3

echo "== EXIT ends the program with status 0"
status=$(cat "$work/exit-status")
case $status in
0) echo "ok:   the program ended with status 0" ;;
running) fail "the program was still running 40 s after EXIT was clicked" ;;
*) fail "the program ended with status $status after EXIT" ;;
esac

if ((failed)); then
    keep=1
    echo "$me: checks failed; screenshots kept in $work" >&2
    exit 1
fi
echo "$me: all checks passed"
