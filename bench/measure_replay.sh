#!/usr/bin/env bash
# Peak memory of kalvex_sim --replay, a measurement and not a test (it
# reports and exits 0 whatever the figures): the recorder keeps HOURS of
# frames at rate code 255 (1275 samples a second, three channels of noise)
# from the simulator with --fast, then the simulator sends that recording
# again to /dev/null, timed by /usr/bin/time -v.
#   bench/measure_replay.sh BUILD_DIR [HOURS] [KEEP_DIR]
# KEEP_DIR keeps the recording there (and takes it from there if it is
# already made), so that two builds replay the same files.
set -euo pipefail

me=${0##*/}
# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_keep HOURS 24 "$@"
hours=$count
sim=$build/tools/kalvex_sim
recorder=$build/record/kalvex_record
need_programs "$sim" "$recorder" /usr/bin/time

bench_work kalvex-replay-measure

archive=${keep:-$work/archive}
files=("$archive"/2026/XX/KALVX/GH?.D/*)
if [[ ! -f ${files[0]} ]]; then
    echo "== recording $hours h at 1275 samples a second, three channels, into $archive"
    link=$work/tty
    # From midnight, so that the hours stay in one day file a channel.
    "$sim" --link "$link" --fast --rate-code 255 --frames $((hours * 3600)) --exit-after \
        --date 26-12-15 --time 00:00:00 --signal 1=noise:2 --signal 2=noise:3 --signal 3=noise:4 \
        >"$work/sim.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -e $link ]] && break; sleep 0.1; done
    "$recorder" --archive "$archive" "$link" 2>"$work/record.err" &
    pid=$!
    pids+=("$pid")
    until grep -q "was lost" "$work/record.err"; do sleep 1; done
    kill -TERM "$pid"
    wait "$pid" || true
    grep "stopped:" "$work/record.err" | sed 's/^kalvex_record: //'
    files=("$archive"/2026/XX/KALVX/GH?.D/*)
fi
du -ch "${files[@]}" | tail -n 1 | sed 's/\t.*/ of miniSEED/'

echo "== kalvex_sim --replay ${files[*]##*/} --stdout --fast >/dev/null"
/usr/bin/time -v "$sim" --replay "${files[@]}" --stdout --fast >/dev/null 2>"$work/replay.err" || true
grep -E "replaying|clipped|missing|whole second" "$work/replay.err" | sed 's/^kalvex_sim: //'
grep -E "Maximum resident set size|Elapsed \(wall clock\)|User time|System time" "$work/replay.err" |
    sed 's/^\t//'
