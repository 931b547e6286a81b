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
