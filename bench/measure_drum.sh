#!/usr/bin/env bash
# kalvex_drum's start-up with a day at 1275 sps in the archive, a
# measurement and not a test (it reports and exits 0 whatever the figures):
# kalvex_drum_archive writes the day with libmseed (Steim-2, noise, a quake),
# then kalvex_drum --snapshot reads it, filters, fills the envelope, draws
# the 96 rows and writes the PNG, RUNS times each unfiltered and with a
# highpass, timed by /usr/bin/time -v (wall time and peak RSS).
#   bench/measure_drum.sh BUILD_DIR [RUNS] [KEEP_DIR]
# KEEP_DIR keeps the day there (and takes it from there if it is made).
set -euo pipefail

me=${0##*/}
# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_keep RUNS 3 "$@"
runs=$count
drum=$build/drum/kalvex_drum
writer=$build/tests/kalvex_drum_archive
need_programs "$drum" "$writer" /usr/bin/time

bench_work kalvex-drum-measure
archive=${keep:-$work/archive}
end=2026-12-15T12:00:00
if ! compgen -G "$archive/2026/XX/DRUM1/EHZ.D/*" >/dev/null; then
    echo "== writing a day at 1275 sps into $archive"
    /usr/bin/time -f '%e s' "$writer" "$archive" "$end" 24 1275
fi
echo "archive: $(du -sh "$archive" | cut -f1), $(find "$archive" -type f -name '*.D.*' | wc -l) day files"

for filter in none highpass:0.5; do
    echo "== kalvex_drum --filter $filter --snapshot (read, filter, envelope, 96 rows, PNG)"
    for ((i = 1; i <= runs; i++)); do
        /usr/bin/time -v "$drum" --archive "$archive" --end "$end" --filter "$filter" \
            --snapshot "$work/drum.png" XX.DRUM1.00.EHZ 2>"$work/time.err" >/dev/null || true
        wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.err")
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.err")
        echo "run $i: wall $wall, peak RSS $((rss / 1024)) MiB"
    done
done
