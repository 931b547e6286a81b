#!/usr/bin/env bash
# Builds a fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of its own, and runs it
# for SECONDS, one process at low priority (the machine is shared).
#
#   bench/fuzz.sh [--record | --seedlink] SECONDS [LIBFUZZER-OPTION...]
#
# The frame path's target by default; --record: the recorder's packing;
# --seedlink: the SeedLink protocol. Starts from the seeds in
# fuzz/corpus/frame_path (record_pack, seedlink) and keeps what it finds in
# the build directory: corpus/ (record-corpus/, seedlink-corpus/), inputs
# that reached new code, and findings/ (record-findings/, seedlink-findings/),
# inputs that broke something. A finding worth keeping is copied into the seeds' folder as
# finding-NAME, so ctest replays it from then on. Exits non-zero when it
# finds something.
set -euo pipefail

me=${0##*/}
target=frame
if [[ ${1:-} == --record || ${1:-} == --seedlink ]]; then
    target=${1#--}
    shift
fi
if [[ $# -lt 1 || $1 == *[!0-9]* || $1 -eq 0 ]]; then
    echo "Usage: $me [--record | --seedlink] SECONDS [LIBFUZZER-OPTION...]   (SECONDS a whole number)" >&2
    exit 2
fi
seconds=$1
shift

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALVEX_FUZZ_BUILD_DIR:-$top/build-fuzz}

if [[ $target == frame ]]; then
    program=kalvex_frame_fuzz seeds=frame_path prefix=
    # Frames of a few rates: longer inputs only repeat.
    options=(-timeout=10 -max_len=1024 -dict="$top/fuzz/frame_path.dict")
elif [[ $target == record ]]; then
    program=kalvex_record_fuzz seeds=record_pack prefix=record-
    # A frame at rate code 255 takes 11475 bytes for three channels.
    options=(-timeout=20 -max_len=24000)
else
    program=kalvex_seedlink_fuzz seeds=seedlink prefix=seedlink-
    # Room for a line over the 8192-byte limit.
    options=(-timeout=10 -max_len=12000 -dict="$top/fuzz/seedlink.dict")
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DKALVEX_FUZZ=ON -DBUILD_TESTING=OFF -DKALVEX_BENCH=OFF >/dev/null
nice ninja -C "$build" -j2 "$program"

mkdir -p "$build/${prefix}corpus" "$build/${prefix}findings"
cd "$build"
# New inputs go into the first folder; the seeds are only read.
exec nice "./fuzz/$program" -max_total_time="$seconds" "${options[@]}" \
    -artifact_prefix="$build/${prefix}findings/" -print_final_stats=1 "$@" \
    "${prefix}corpus" "$top/fuzz/corpus/$seeds"
