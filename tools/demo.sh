#!/usr/bin/env bash
# The demo: sets everything up, then runs kalvex_spectrum with the built-in
# digitizer simulator as port 1.
#   tools/demo.sh                      in a window on this desktop; choose "1"
#                                      in the port list and watch frames arrive
#   tools/demo.sh --screenshot FILE [--frames N]
#                                      headless: port 1 chosen by itself, FILE
#                                      saved after N frames (default 3), exit 0
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/tools/setup.sh"
build_dir=${KALVEX_BUILD_DIR:-$top/build}
program=$build_dir/kalvex_spectrum
sim=$build_dir/tools/kalvex_sim

if [[ $# -gt 0 ]]; then
  exec "$top/tools/run_demo_session.sh" "$program" "$sim" "$@"
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display here: run 'tools/demo.sh --screenshot demo.png' for a headless run." >&2
  exit 2
fi
echo "In the window, choose 1 in the port list (CommPort) to read from the simulator."
exec "$top/tools/run_demo_session.sh" "$program" "$sim" --show
