#!/usr/bin/env bash
# Builds the Debian package: sets up and builds as tools/setup.sh does, then
# runs cpack.
#   tools/package.sh [DIR]
# The package goes to DIR (default build/package); its path is printed last.
# Install it with: sudo apt-get install ./kalvex_*.deb
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/tools/setup.sh"
build_dir=${KALVEX_BUILD_DIR:-$top/build}
out=${1:-$build_dir/package}
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out"
ls "$out"/kalvex_*.deb
