#!/usr/bin/env bash
# Whole-process cost of kalvex_record, a measurement and not a test (it
# reports and exits 0 whatever the figures):
#   (c) rate code 255, three channels, paced at line speed: CPU of
#       kalvex_record against bench/serial_floor on the same simulator stream,
#       alternating short runs because the machine is shared and noisy;
#   (s) the same stream with one and with two --share links, each read by a
#       serial_floor (a reader that reads and drops): the recorder's CPU
#       against the floor and against no share;
#   (h) an hour of frames at rate code 255 with --fast: resident memory once
#       warm and at the end, and the growth between.
set -euo pipefail

me=${0##*/}
# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
usage() {
    cat <<EOF
Usage: $me [--cases LETTERS] BUILD_DIR [SECONDS] [REPS]

  BUILD_DIR   a build with record/kalvex_record, tools/kalvex_sim, bench/serial_floor
  SECONDS     length of each measured run of (c) (default 20)
  REPS        runs of each program in (c) (default 3)
  --cases     any of c s h; default csh
EOF
}
cases=csh
while [[ ${1:-} == -* ]]; do
    case $1 in
    --cases) cases=${2:?--cases needs letters} && shift ;;
    -h | --help) usage && exit 0 ;;
    *) usage >&2 && exit 2 ;;
    esac
    shift
done
[[ $# -ge 1 && $# -le 3 ]] || { usage >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=${2:-20}
reps=${3:-3}
[[ $cases =~ ^[csh]+$ ]] || { echo "$me: --cases: letters among c s h" >&2; exit 2; }

sim=$build/tools/kalvex_sim
floor=$build/bench/serial_floor
recorder=$build/record/kalvex_record
need_programs "$sim" "$floor" "$recorder"

bench_work kalvex-record-measure

# Run time of all the process's threads in nanoseconds, from schedstat: finer
# than utime + stime's 10 ms ticks, which a run of a few percent barely fills.
cpu_ns() { cat "/proc/$1/task/"*/schedstat | awk '{s += $1} END {printf "%.0f\n", s}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# Starts the simulator on a fresh link; its pid in sim_pid.
start_sim() {
    local link=$1
    shift
    rm -f "$link"
    "$sim" --link "$link" "$@" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    for _ in $(seq 100); do [[ -e $link ]] && return 0; sleep 0.1; done
    echo "$me: the simulator made no $link" >&2
    return 1
}
stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# One run: CPU percent of one core over SECONDS once the first frames are in.
# For the recorder, SHARES links made with --share, each read by a floor.
run_one() {
    local what=$1 shares=${2:-0} link=$work/tty pid before after i readers=() args=()
    rm -rf "$work/archive"
    start_sim "$link" --rate-code 255
    if [[ $what == floor ]]; then
        "$floor" "$link" 2>"$work/$what.err" &
    else
        for ((i = 1; i <= shares; i++)); do args+=(--share "$work/share$i"); done
        "$recorder" --archive "$work/archive" "${args[@]}" "$link" 2>"$work/$what.err" &
    fi
    pid=$!
    pids+=("$pid")
    for ((i = 1; i <= shares; i++)); do
        until [[ -e $work/share$i ]]; do sleep 0.1; done
        "$floor" "$work/share$i" 2>>"$work/readers.err" &
        readers+=($!)
        pids+=($!)
    done
    sleep 3
    before=$(cpu_ns "$pid")
    sleep "$seconds"
    after=$(cpu_ns "$pid")
    for i in "${readers[@]}"; do stop "$i"; done
    stop "$pid"
    stop "$sim_pid"
    # What the shares' readers were given, and what they lost, in the last run.
    grep "stopped:" "$work/$what.err" | sed 's/^[^;]*//; s/^; //' >"$work/shares$shares.last" || true
    awk -v t=$((after - before)) -v s="$seconds" 'BEGIN {printf "%.3f\n", 100 * t / 1e9 / s}'
}

if [[ $cases == *c* ]]; then
    echo "== (c) rate code 255, three channels, paced: CPU % of one core, $reps x ${seconds} s"
    : >"$work/floor.cpu"
    : >"$work/record.cpu"
    for _ in $(seq "$reps"); do
        run_one floor >>"$work/floor.cpu"
        run_one record >>"$work/record.cpu"
    done
    f=$(median <"$work/floor.cpu")
    r=$(median <"$work/record.cpu")
    echo "serial_floor   median $f  runs $(tr '\n' ' ' <"$work/floor.cpu")"
    echo "kalvex_record  median $r  runs $(tr '\n' ' ' <"$work/record.cpu")"
    awk -v f="$f" -v r="$r" 'BEGIN {if (f > 0) printf "ratio %.2f (target <= 1.2)\n", r / f; else print "ratio: the floor measured 0"}'
fi

if [[ $cases == *s* ]]; then
    echo "== (s) rate code 255, three channels, paced, shares read by serial_floor: CPU % of one core of the recorder, $reps x ${seconds} s"
    for k in floor 0 1 2; do : >"$work/share$k.cpu"; done
    for _ in $(seq "$reps"); do
        run_one floor >>"$work/sharefloor.cpu"
        for k in 0 1 2; do run_one record "$k" >>"$work/share$k.cpu"; done
    done
    f=$(median <"$work/sharefloor.cpu")
    echo "serial_floor              median $f  runs $(tr '\n' ' ' <"$work/sharefloor.cpu")"
    for k in 0 1 2; do
        r=$(median <"$work/share$k.cpu")
        awk -v f="$f" -v r="$r" -v k="$k" -v runs="$(tr '\n' ' ' <"$work/share$k.cpu")" \
            'BEGIN {printf "kalvex_record %d share(s) median %s  ratio to the floor %.2f  runs %s\n", k, r, (f > 0 ? r / f : 0), runs}'
        [[ $k == 0 ]] || echo "  last run: $(cat "$work/shares$k.last")"
    done
fi

if [[ $cases == *h* ]]; then
    echo "== (h) an hour of frames at rate code 255, three channels, --fast"
    link=$work/tty
    rm -rf "$work/archive"
    start_sim "$link" --rate-code 255 --fast --frames 3601 --exit-after
    "$recorder" --archive "$work/archive" "$link" 2>"$work/hour.err" &
    pid=$!
    pids+=("$pid")
    file=$work/archive/2026/XX/KALVX/GHZ.D/XX.KALVX.00.GHZ.D.2026.349
    # Warm: about the first hundred seconds of samples are in the archive.
    until [[ -f $file && $(stat -c %s "$file") -gt $((100 * 1275 / 200 * 512)) ]]; do sleep 0.2; done
    warm=$(rss_kb "$pid")
    start=$(date +%s)
    until grep -q "was lost" "$work/hour.err"; do sleep 0.5; done
    end=$(rss_kb "$pid")
    took=$(($(date +%s) - start))
    stop "$pid"
    grep "stopped:" "$work/hour.err" | sed 's/^kalvex_record: //'
    echo "VmRSS warm ${warm} kB, after the hour ${end} kB, growth $((end - warm)) kB (target < 1024 kB); ${took} s"
fi
