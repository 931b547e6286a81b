#!/usr/bin/env bash
# The recorder's packing target (fuzz/record_pack_fuzz.cpp) under libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, as bench/fuzz.sh does for
# the frame path, in the same build directory:
#
#   bench/fuzz_record.sh SECONDS [LIBFUZZER-OPTION...]
#
# Seeds from fuzz/corpus/record_pack; new inputs in record-corpus/, breakages
# in record-findings/. A finding worth keeping goes into
# fuzz/corpus/record_pack/ as finding-NAME. Exits non-zero when it finds one.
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
nice ninja -C "$build" -j2 kalvex_record_fuzz

mkdir -p "$build/record-corpus" "$build/record-findings"
cd "$build"
# A frame at rate code 255 takes 11475 bytes for three channels.
exec nice ./fuzz/kalvex_record_fuzz -max_total_time="$seconds" -timeout=20 -max_len=24000 \
    -artifact_prefix="$build/record-findings/" -print_final_stats=1 "$@" \
    record-corpus "$top/fuzz/corpus/record_pack"
