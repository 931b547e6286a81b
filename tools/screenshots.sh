#!/usr/bin/env bash
# Makes the screenshots in docs/ that README shows: each program against the
# simulator in the demo's headless mode, saved after N frames (default 10).
#   tools/screenshots.sh [N]
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/tools/setup.sh"
build_dir=${KALVEX_BUILD_DIR:-$top/build}
frames=${1:-10}

for layout in spectrum mini wide; do
  shot=$top/docs/kalvex_$layout.png
  "$top/tools/run_demo_session.sh" "$build_dir/kalvex_$layout" "$build_dir/tools/kalvex_sim" \
    --layout "$layout" --frames "$frames" --screenshot "$shot"
  # Without the capture's time stamps, so an unchanged window is an unchanged file.
  convert "$shot" -strip -define png:compression-level=9 "$shot"
done

# The drum: a day with a quake (written by libmseed) replayed by the
# simulator into the recorder, as from the digitizer, then drawn by
# --snapshot with a fixed end, so the picture is the same every time.
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-shots.XXXXXX")
sim_pid=
record_pid=
stop_all() {
  [[ -z $sim_pid ]] || kill "$sim_pid" 2>/dev/null || true
  [[ -z $record_pid ]] || kill "$record_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT
end=2026-12-15T12:00:00
"$build_dir/tests/kalvex_drum_archive" "$work/day" "$end" 24 100 >/dev/null
"$build_dir/tools/kalvex_sim" --replay "$work"/day/2026/XX/DRUM1/EHZ.D/* --fast --exit-after \
  --link "$work/tty" >"$work/sim.log" 2>&1 &
sim_pid=$!
until [[ -e $work/tty ]]; do sleep 0.1; done
"$build_dir/record/kalvex_record" --archive "$work/archive" --station HILL1 "$work/tty" \
  >"$work/record.log" 2>&1 &
record_pid=$!
wait "$sim_pid" || true
sim_pid=
sleep 3 # the recorder's last flush
kill -TERM "$record_pid" && wait "$record_pid" || true
record_pid=
shot=$top/docs/kalvex_drum.png
"$build_dir/drum/kalvex_drum" --archive "$work/archive" --end "$end" --row-minutes 30 \
  --snapshot "$shot" --size 1200x1000 XX.HILL1.00.EHZ
convert "$shot" -strip -define png:compression-level=9 "$shot"
