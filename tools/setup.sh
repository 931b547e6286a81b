#!/usr/bin/env bash
# Installs what the build, the tests, the demo and bench/measure.sh need (Debian 12, as root or
# with sudo), then configures and builds into build/. Safe to run again: it
# installs only what is missing and rebuilds only what changed.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KALVEX_BUILD_DIR:-$top/build}

packages=(
  g++ build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-serialport-dev libqcustomplot-dev libfftw3-dev libfontconfig-dev
  libgtest-dev libbenchmark-dev clang clang-format libclang-rt-14-dev
  fonts-liberation xvfb xdotool imagemagick x11-xserver-utils
  desktop-file-utils appstream groff-base dpkg-dev file
  strace xclip libmseed-dev libmseed-doc mseed2sac systemd man-db libcli11-dev
  libxml2-dev libxml2-utils nftables
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
fi

cmake -S "$top" -B "$build_dir" -G Ninja
cmake --build "$build_dir"

# The field's SeedLink clients, built from their sources where ../shared has
# them (CI does): the server's tests read it with them, and skip without.
peers=$top/../shared/peers/build-peers.sh
if [ -f "$peers" ]; then
  JOBS=2 bash "$peers" "$build_dir/peers" ||
    echo "setup: the SeedLink peers did not build; their tests will say they are skipped" >&2
fi
