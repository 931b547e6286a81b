#!/usr/bin/env bash
# kalvex_drum in an X server of its own, driven as a person would: an hour of
# a test archive of libmseed's making opens as four rows in the drum's four
# colours, and a click on the row with the quake shows that row in the strip
# graph below, in the row's colour, where the last row was.
set -euo pipefail

if [[ $# -ne 3 ]]; then
    echo "Usage: ${0##*/} DRUM ARCHIVE_WRITER PIXELS   (kalvex_drum, kalvex_drum_archive, kalvex_pixels)" >&2
    exit 2
fi
drum=$1
writer=$2
pixels=$3
# shellcheck source=gui_script.sh
source "$(cd "$(dirname "$0")" && pwd)/gui_script.sh"

gui_work kalvex-drum-smoke
drum_pid=
gui_pids=(drum_pid)

# Rows of 15 minutes from 11:00: 11:00 black, 11:15 red, 11:30 blue (the
# quake, at 11:30), 11:45 green. --clip 0.5 keeps each trace in its row.
end=2026-12-15T12:00:00
"$writer" "$work/archive" "$end" 1 50 >/dev/null || die "the archive writer failed"
black=000000 red=C80000 blue=0000C8 green=008000

start_x_server "$work" 20 -screen 0 1600x1000x24 || die "no X server"
xdo() { timeout 20 xdotool "$@"; }

echo "== kalvex_drum --end $end --hours 1 on the test archive"
"$drum" --archive "$work/archive" --end "$end" --hours 1 --clip 0.5 >"$work/drum.log" 2>&1 &
drum_pid=$!
wait_window kalvex_drum "$drum_pid" '^Kalvex Drum ' 30 "$work/drum.log"
title=$(xdo getwindowname "$window")
[[ $title == "Kalvex Drum XX.DRUM1.00.EHZ" ]] && ok "window '$title'" || fail "window captioned '$title'"
eval "$(xdo getwindowgeometry --shell "$window")"
ok "window ${WIDTH}x$HEIGHT"

shot() { import -window "$window" "$1" 2>/dev/null; }
count() { "$pixels" count "$1" 0 "$2" "$WIDTH" "$3" "$4"; }
# A band across the last row's middle, where its trace runs, which the
# strip graph covers once it is shown (at its height of about 170 px).
band_top=$((HEIGHT - 160)) band_height=60

# The first paint may come a moment after the window maps.
deadline=$((SECONDS + 20))
while :; do
    shot "$work/open.png" || die "could not capture the window"
    (($(count "$work/open.png" 0 "$HEIGHT" $green) > 100)) && break
    ((SECONDS < deadline)) || break
    sleep 0.3
done

echo "== the rows are drawn, each in its colour"
colours=$(identify -format '%k' "$work/open.png")
((colours > 8)) && ok "the window shows $colours colours" || fail "the window is blank: $colours colours"
for row in "11:00 $black" "11:15 $red" "11:30 $blue" "11:45 $green"; do
    read -r at colour <<<"$row"
    n=$(count "$work/open.png" 0 "$HEIGHT" "$colour")
    ((n > 200)) && ok "row $at: $n pixels of $colour" || fail "row $at shows $n pixels of $colour"
done
n=$(count "$work/open.png" "$band_top" "$band_height" "$green")
m=$(count "$work/open.png" "$band_top" "$band_height" "$blue")
((n > 100 && m == 0)) && ok "the last row (green) runs across the bottom: $n pixels" ||
    fail "the bottom band shows $n green and $m blue pixels, expected the last row alone"

echo "== a click on the 11:30 row shows it in the strip graph"
# The rows share the height below the tool bar; the third of four is
# around 60% of the way down.
xdo mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT * 6 / 10)) click 1 ||
    fail "xdotool could not click"
deadline=$((SECONDS + 20))
while :; do
    shot "$work/zoom.png" || die "could not capture the window"
    m=$(count "$work/zoom.png" "$band_top" "$band_height" "$blue")
    ((m > 100)) && break
    ((SECONDS < deadline)) || break
    sleep 0.3
done
n=$(count "$work/zoom.png" "$band_top" "$band_height" "$green")
((m > 100 && n == 0)) && ok "the strip graph shows the quake's row: $m pixels of $blue where the last row was" ||
    fail "the bottom band shows $m blue and $n green pixels, expected the strip with the 11:30 row"
for row in "11:00 $black" "11:45 $green"; do
    read -r at colour <<<"$row"
    n=$(count "$work/zoom.png" 0 "$band_top" "$colour")
    ((n > 100)) && ok "the drum above still shows row $at" || fail "row $at is gone above the strip"
done

stop_pid "$drum_pid"
drum_pid=
gui_finish
