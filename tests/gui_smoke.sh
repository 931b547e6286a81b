#!/usr/bin/env bash
# The built program in an X server of its own, driven as a person would: the
# button colours before and after port 1 starts reading, then EXIT; and the
# spectra before and from the 20th frame.
set -euo pipefail

me=${0##*/}
if [[ $# -ne 2 ]]; then
    echo "Usage: $me PROGRAM SIM" >&2
    exit 2
fi
program=$1
sim=$2
tools="$(cd "$(dirname "$0")" && pwd)/../tools"
session=$tools/run_demo_session.sh
# shellcheck source=../tools/x_session.sh
source "$tools/x_session.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-smoke.XXXXXX")
keep=0
trap '((keep)) || rm -rf "$work"' EXIT

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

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

spectra_rgb() { echo "$((16#${1:0:2})) $((16#${1:2:2})) $((16#${1:4:2}))"; }

# "INSIDE TOTAL": pixels of COLOUR inside the graph's plot area (the bounding
# box of its plot-area colour), and anywhere in the graph.
spectra_count() {
    local image=$1 menu=$2 colour=$4
    local -n graph=$3
    convert "$image" -crop "${graph[2]}x${graph[3]}+${graph[0]}+$((menu + graph[1]))" +repage \
        -depth 8 txt:- | awk -v want="$(spectra_rgb "$colour")" -v area="$(spectra_rgb "$spectra_plot_area")" \
        -v tol="$tolerance" '
        function near(rgb, r, g, b,   w) {
            split(rgb, w, " ")
            return (r - w[1])^2 <= tol^2 && (g - w[2])^2 <= tol^2 && (b - w[3])^2 <= tol^2
        }
        NR > 1 {
            split($1, p, /[,:]/)
            gsub(/[()]/, "", $2)
            split($2, c, ",")
            if (near(area, c[1], c[2], c[3])) {
                if (!seen || p[1] < x0) x0 = p[1]; if (!seen || p[1] > x1) x1 = p[1]
                if (!seen || p[2] < y0) y0 = p[2]; if (!seen || p[2] > y1) y1 = p[2]
                seen = 1
            }
            if (near(want, c[1], c[2], c[3])) { tx[n] = p[1]; ty[n] = p[2]; n++ }
        }
        END {
            if (!seen) { print "none", n + 0; exit }
            inside = 0
            for (i = 0; i < n; i++) if (tx[i] >= x0 && tx[i] <= x1 && ty[i] >= y0 && ty[i] <= y1) inside++
            print inside, n + 0
        }'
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

if ((failed)); then
    keep=1
    echo "$me: checks failed; screenshots kept in $work" >&2
    exit 1
fi
echo "$me: all checks passed"
