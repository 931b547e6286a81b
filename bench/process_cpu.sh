#!/usr/bin/env bash
# CPU use of the whole program process, each case in an X server of its own:
#   (a) port 1 open and silent: the program should be all but asleep;
#   (b) the heaviest stream (rate code 255, three channels) in real time.
# A measurement, not a test: it reports and exits 0 whatever the figures.
set -euo pipefail

me=${0##*/}
if [[ $# -lt 2 || $# -gt 3 || ${3:-30} == *[!0-9]* || ${3:-30} -eq 0 ]]; then
    echo "Usage: $me PROGRAM SIM [SECONDS]   (SECONDS a whole number, default 30)" >&2
    exit 2
fi
program=$1
sim=$2
duration=${3:-30}
session="$(cd "$(dirname "$0")" && pwd)/../tools/run_demo_session.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-cpu.XXXXXX")
trap 'rm -rf "$work"' EXIT

export CLK_TCK
CLK_TCK=$(getconf CLK_TCK)

# utime + stime of all the process's threads, in clock ticks. The fields are
# counted after the ')' that closes the command name, which may hold spaces.
cpu_ticks() {
    local rest
    rest=$(<"/proc/$1/stat")
    rest=${rest##*) }
    local -a f
    read -r -a f <<<"$rest"
    echo $((f[11] + f[12]))
}

# Runs as the session's hook, with the program still going.
sample_cpu() {
    local pid=$1 secs=$2 out=$3 t0 t1 w0 w1
    t0=$(cpu_ticks "$pid")
    w0=$(date +%s%N)
    sleep "$secs"
    t1=$(cpu_ticks "$pid")
    w1=$(date +%s%N)
    awk -v ticks=$((t1 - t0)) -v hz="$CLK_TCK" -v ns=$((w1 - w0)) \
        'BEGIN { printf "%.2f %d %.1f\n", 100 * ticks / hz / (ns / 1e9), ticks, ns / 1e9 }' >"$out"
}
export -f cpu_ticks sample_cpu

# measure LABEL SESSION_ARGS... : prints "PERCENT TICKS WALL_SECONDS".
measure() {
    local label=$1 out="$work/$1.result" log="$work/$1.log"
    shift
    if ! "$session" "$program" "$sim" --timeout 60 \
        --hook "sample_cpu \"\$KALVEX_PID\" $duration $(printf '%q' "$out")" "$@" >"$log" 2>&1; then
        echo "$me: the $label run failed:" >&2
        cat "$log" >&2
        exit 1
    fi
    cat "$out"
}

echo "${program##*/}: CPU of the whole process over ${duration} s, as percent of one core (clock tick ${CLK_TCK} Hz)"

echo "(a) port 1 open, no bytes arriving ..."
result=$(measure idle --frames 0 --settle 3 -- --frames 0)
read -r idle idle_ticks idle_wall <<<"$result"
verdict="meets the target"
awk -v p="$idle" 'BEGIN { exit !(p < 0.5) }' || verdict="OVER the target"
printf '    %6s %%  (%s ticks in %s s); target under 0.5 %%: %s\n' "$idle" "$idle_ticks" "$idle_wall" "$verdict"

echo "(b) streaming, rate code 255, three channels, real time ..."
result=$(measure stream --frames 2 -- --rate-code 255 --channels 123)
read -r busy busy_ticks busy_wall <<<"$result"
printf '    %6s %%  (%s ticks in %s s)\n' "$busy" "$busy_ticks" "$busy_wall"
exit 0
