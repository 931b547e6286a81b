#!/usr/bin/env bash
# The window on a doubled screen keeps its layout. The built program runs in
# an X server of its own three times: at scale 1, with QT_SCALE_FACTOR=2, and
# on a 192-dpi screen (Xvfb -dpi 192 with Xft.dpi 192, the desktop's setting,
# which is what Qt 6 on X11 reads; it ignores the server's own -dpi). Each
# doubled window must be twice the size, and halved again it must look like
# the one at scale 1, tile by tile: every control at twice its place and
# size, its text drawn at twice the size, nothing cut off.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "Usage: ${0##*/} PROGRAM" >&2
    exit 2
fi
program=$1
# shellcheck source=gui_script.sh
source "$(cd "$(dirname "$0")" && pwd)/gui_script.sh"
# client=(width height) at scale 1.
load_places "$program" || exit 2
timeout=60
# Mean difference per 16 x 16 tile, out of 255, between the window at scale
# 1 and the doubled one halved. Glyphs drawn at twice the size round their
# edges differently, up to about 33 in a tile of large bold text; the whole
# window moved by one pixel makes 41 to 54, by two 65 to 72.
tile=16
tile_limit=45
mean_limit=2.5

gui_work kalvex-hidpi
prog_pid=
gui_pids=(prog_pid)

# session NAME DPI [VAR=VALUE...]: the idle window, once painting is done,
# as NAME.png, and its size as NAME.size.
session() {
    local name=$1 dpi=$2
    shift 2
    mkdir "$work/$name"
    local deadline=$((SECONDS + timeout))
    start_x_server "$work/$name" "$timeout" -screen 0 2800x1800x24 -dpi "$dpi" -noreset \
        2>"$work/$name/start.log" || die "$name: $(cat "$work/$name/start.log")"
    local display=$DISPLAY
    # Kept only because the server does not reset when xrdb, its first client, leaves.
    [[ $dpi -eq 96 ]] || echo "Xft.dpi: $dpi" | DISPLAY=$display xrdb -nocpp -merge

    mkdir -m 700 "$work/$name.xdg"
    env "$@" DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/$name.xdg" \
        "$program" >"$work/$name.log" 2>&1 &
    prog_pid=$!
    wait_window "$name" "$prog_pid" '^Kalvex - ' "$timeout" "$work/$name.log"
    # Two captures alike in a row, and not a blank area, mean painting is done.
    local last= now
    while :; do
        if DISPLAY=$display import -window "$window" "$work/$name.ppm" 2>/dev/null; then
            now=$(md5sum <"$work/$name.ppm")
            if [[ $now == "$last" && $(convert "$work/$name.ppm" -format '%k' info:) -gt 1 ]]; then
                break
            fi
            last=$now
        fi
        ((SECONDS < deadline)) || die "$name: the window did not settle within $timeout s"
        sleep 0.3
    done
    convert "$work/$name.ppm" "$work/$name.png"
    identify -format '%w %h\n' "$work/$name.png" >"$work/$name.size"
    stop_pid "$prog_pid"
    prog_pid=
    stop_pid "$xvfb_pid"
    xvfb_pid=
}

# The largest mean difference of a tile, then the mean over the picture.
difference() {
    local size
    size=$(identify -format '%[fx:int(w/'$tile')]x%[fx:int(h/'$tile')]' "$1")
    convert "$1" "$2" -compose difference -composite -colorspace gray -filter box \
        -resize "$size!" -format '%[fx:maxima*255] %[fx:mean*255]\n' info:
}
within() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

echo "== ${program##*/} at scale 1, QT_SCALE_FACTOR=2 and on a 192-dpi screen"
session one 96
session scaled 96 QT_SCALE_FACTOR=2
session dpi192 192

read -r w1 h1 <"$work/one.size"
if ((w1 == client[0] && h1 > client[1])); then
    ok "scale 1: ${w1}x$h1, the ${client[0]} x ${client[1]} client area and a menu bar"
else
    fail "scale 1: ${w1}x$h1, not ${client[0]} wide and over ${client[1]} high"
fi

for name in scaled dpi192; do
    read -r w h <"$work/$name.size"
    # The menu bar's height follows its font, which may round by a pixel.
    if ((w == 2 * w1 && h >= 2 * h1 - 2 && h <= 2 * h1 + 2)); then
        ok "$name: ${w}x$h, twice the size"
    else
        fail "$name: ${w}x$h, expected $((2 * w1))x$((2 * h1))"
        continue
    fi
    convert "$work/$name.png" -filter box -resize "${w1}x$h1!" "$work/$name.half.png"
    read -r worst mean < <(difference "$work/one.png" "$work/$name.half.png")
    if within "$worst" "$tile_limit" && within "$mean" "$mean_limit"; then
        ok "$name halved is the window at scale 1: worst tile $worst, mean $mean"
    else
        fail "$name halved differs from scale 1: worst tile $worst (limit $tile_limit), mean $mean (limit $mean_limit)"
    fi
done

# Both ways of doubling give the same window.
read -r worst mean < <(difference "$work/scaled.png" "$work/dpi192.png")
within "$worst" 5 && ok "QT_SCALE_FACTOR=2 and 192 dpi alike: worst tile $worst" ||
    fail "QT_SCALE_FACTOR=2 and 192 dpi differ: worst tile $worst"

gui_finish
