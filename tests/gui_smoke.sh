#!/usr/bin/env bash
# The built program in an X server of its own, driven as a person would: the
# button colours before and after port 1 starts reading, then EXIT; and the
# spectra before and from the 20th frame.
set -euo pipefail

if [[ $# -ne 3 ]]; then
    echo "Usage: ${0##*/} PROGRAM SIM PIXELS   (PIXELS: kalvex_pixels, the screenshots' checker)" >&2
    exit 2
fi
program=$1
sim=$2
pixels=$3
tools="$(cd "$(dirname "$0")" && pwd)/../tools"
session=$tools/run_demo_session.sh
# shellcheck source=gui_script.sh
source "$(cd "$(dirname "$0")" && pwd)/gui_script.sh"
gui_work kalvex-smoke

# kalvex_spectrum's client area and its controls' places there: READ DATA
# (cmdReadBlock), EXIT (Command1), the time graphs CW1..CW3 and the spectra's
# CW4..CW6.
load_places "$program" kalvex_spectrum || exit 1
client_height=${client[1]}
tolerance=2 # per channel, out of 255
# The least of a time graph's trace pixels that shows a trace.
min_trace_pixels=200

echo "== running ${program##*/} against the simulator, port 1, 3 frames"
if ! "$session" "$program" "$sim" --layout spectrum --timeout 40 \
    --before "$work/before.png" --screenshot "$work/after.png" --click-exit "$work/exit-status"; then
    echo "FAIL: the session did not run to the end (see above)" >&2
    exit 1
fi

# The face on both sides of the caption, clear of the border.
check_face() {
    local image=$1 name=$2 want=$3 menu=$4
    local -n place=$5
    local y=$((menu + place[1] + place[3] / 2)) x got
    for x in $((place[0] + 6)) $((place[0] + place[2] - 7)); do
        got=$("$pixels" colour "$image" "$x" "$y")
        if (($("$pixels" count "$image" "$x" "$y" 1 1 "$want" "$tolerance") == 1)); then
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
check_face "$work/before.png" "READ DATA" FF0000 "$menu" cmdReadBlock
check_face "$work/before.png" "EXIT" FFE0C0 "$menu" Command1

echo "== after port 1 has been read from"
menu=$(menu_of "$work/after.png")
check_face "$work/after.png" "READ DATA" 00C000 "$menu" cmdReadBlock
check_face "$work/after.png" "EXIT" FF0000 "$menu" Command1

# Pixels of exactly the trace colour inside a graph's box: the traces are
# drawn without antialiasing, and nothing else there has their colours.
count_colour() {
    local image=$1 colour=$2
    local -n box=$3
    "$pixels" count "$image" "${box[0]}" $((box[1] + $4)) "${box[2]}" "${box[3]}" "$colour"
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
for g in "CW1 00FF00" "CW2 FFFF00" "CW3 FF0000"; do
    read -r name colour <<<"$g"
    box=$name
    n=$(count_colour "$work/before.png" "$colour" "$box" "$(menu_of "$work/before.png")")
    ((n == 0)) && echo "ok:   $name is empty" || fail "$name shows $n pixels of $colour before any frame"
done

echo "== after 3 frames of the simulator's sines, each time graph shows its trace"
check_trace "$work/after.png" CW1 00FF00 "$menu" CW1
check_trace "$work/after.png" CW2 FFFF00 "$menu" CW2
check_trace "$work/after.png" CW3 FF0000 "$menu" CW3

echo "== EXIT ends the program with status 0"
status=$(cat "$work/exit-status")
case $status in
0) echo "ok:   the program ended with status 0" ;;
running) fail "the program was still running 40 s after EXIT was clicked" ;;
*) fail "the program ended with status $status after EXIT" ;;
esac

# ---- spectra: CW4..CW6 draw nothing until the 20th counted three-channel
# frame, and show their trace colours inside their plot areas from then on.
# The simulator sends at line speed and stops after a set number of frames,
# so each screenshot shows an exact frame count (the first frame sent only
# gives the header and is not counted).
spectra_graphs=(CW4 CW5 CW6)
spectra_colours=(00FF00 FFFF00 FF0000)
spectra_plot_area=0B1A10

# "INSIDE TOTAL": pixels of COLOUR inside the graph's plot area (the bounding
# box of its plot-area colour), and anywhere in the graph.
spectra_count() {
    local image=$1 menu=$2 colour=$4
    local -n graph=$3
    "$pixels" inside "$image" "${graph[0]}" $((menu + graph[1])) "${graph[2]}" "${graph[3]}" \
        "$colour" "$spectra_plot_area" "$tolerance"
}

spectra_session() {
    local counted=$1 shot=$2
    "$session" "$program" "$sim" --layout spectrum --timeout 40 --frames "$counted" --settle 2 \
        --screenshot "$shot" -- --fast --frames $((counted + 1))
}

check_spectra() {
    local counted shot menu i name colour inside total
    for counted in 19 20; do
        shot=$work/spectra-$counted.png
        echo "== spectra after $counted counted three-channel frames"
        if ! spectra_session "$counted" "$shot"; then
            fail "the session for $counted frames did not run to the end (see above)"
            continue
        fi
        menu=$(menu_of "$shot")
        for ((i = 0; i < 3; i++)); do
            name=${spectra_graphs[i]} colour=${spectra_colours[i]}
            read -r inside total < <(spectra_count "$shot" "$menu" "$name" "$colour")
            if [[ $inside == none ]]; then
                fail "$name shows no plot area ($spectra_plot_area)"
            elif ((counted < 20)); then
                if ((total == 0)); then
                    echo "ok:   $name shows no $colour"
                else
                    fail "$name shows $total pixels of $colour before the 20th frame"
                fi
            elif ((inside >= 50)); then
                echo "ok:   $name shows $inside pixels of $colour inside its plot area"
            else
                fail "$name shows $inside pixels of $colour inside its plot area, expected a trace"
            fi
        done
    done
}
check_spectra

gui_finish
