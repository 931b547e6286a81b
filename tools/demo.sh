#!/usr/bin/env bash
# The demo: sets everything up, then runs kalvex_spectrum with the built-in
# digitizer simulator as port 1.
#   tools/demo.sh                      in a window on this desktop; choose "1"
#                                      in the port list and watch frames arrive
#   tools/demo.sh --screenshot FILE [--frames N]
#                                      headless: port 1 chosen by itself, FILE
#                                      saved after N frames (default 3), exit 0
set -euo pipefail

me=${0##*/}
usage() { echo "Usage: $me [--screenshot FILE [--frames N]]"; }
refuse() {
    echo "$me: $*" >&2
    usage >&2
    exit 2
}

# Checked before the set-up, which may take minutes.
screenshot=
frames=
while [[ $# -gt 0 ]]; do
    case $1 in
    --screenshot)
        [[ $# -ge 2 && -n $2 && $2 != -* ]] || refuse "--screenshot needs a file"
        screenshot=$2 && shift ;;
    --frames)
        [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || refuse "--frames needs a number of frames"
        frames=$2 && shift ;;
    -h | --help) usage && exit 0 ;;
    *) refuse "unknown argument '$1'" ;;
    esac
    shift
done
[[ -z $frames || -n $screenshot ]] || refuse "--frames needs --screenshot FILE"

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/tools/setup.sh"
build_dir=${KALVEX_BUILD_DIR:-$top/build}
program=$build_dir/kalvex_spectrum
sim=$build_dir/tools/kalvex_sim

if [[ -n $screenshot ]]; then
  exec "$top/tools/run_demo_session.sh" "$program" "$sim" --screenshot "$screenshot" \
      ${frames:+--frames "$frames"}
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display here: run 'tools/demo.sh --screenshot demo.png' for a headless run." >&2
  exit 2
fi
echo "In the window, choose 1 in the port list (CommPort) to read from the simulator."
exec "$top/tools/run_demo_session.sh" "$program" "$sim" --show
