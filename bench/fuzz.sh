#!/usr/bin/env bash
# Builds the frame path's fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in a build directory of its own, and runs it
# for SECONDS, one process at low priority (the machine is shared).
#
#   bench/fuzz.sh SECONDS [LIBFUZZER-OPTION...]
#
# Starts from the seeds in fuzz/corpus/frame_path and keeps what it finds in
# the build directory: corpus/ (inputs that reached new code) and findings/
# (inputs that broke something). A finding worth keeping is copied into
# fuzz/corpus/frame_path/ as finding-NAME, so ctest replays it from then on.
# Exits non-zero when it finds something.
set -euo pipefail

me=${0##*/}
if [[ $# -lt 1 || $1 == *[!0-9]* || $1 -eq 0 ]]; then
    echo "Usage: $me SECONDS [LIBFUZZER-OPTION...]   (SECONDS a whole number)" >&2
    exit 2
fi
seconds=$1
shift

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALVEX_FUZZ_BUILD_DIR:-$top/build-fuzz}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DKALVEX_FUZZ=ON -DBUILD_TESTING=OFF -DKALVEX_BENCH=OFF >/dev/null
nice ninja -C "$build" -j2 kalvex_frame_fuzz

mkdir -p "$build/corpus" "$build/findings"
cd "$build"
# New inputs go into the first folder; the seeds are only read.
exec nice ./fuzz/kalvex_frame_fuzz -max_total_time="$seconds" -timeout=10 -max_len=1024 \
    -dict="$top/fuzz/frame_path.dict" -artifact_prefix="$build/findings/" \
    -print_final_stats=1 "$@" corpus "$top/fuzz/corpus/frame_path"
