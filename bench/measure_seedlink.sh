#!/usr/bin/env bash
# kalvex_record --seedlink, a measurement and not a test (it reports and
# exits 0 whatever the figures), on loopback, the simulator paced at line
# speed and the recorder on --clock host:
#   (l) latency per rate code (0, 20, 255): a record's receipt by a client
#       less its last sample's time, median and maximum;
#   (c) at rate code 255: the recorder's CPU and resident memory alone, with
#       8 clients reading, and with 8 reading and one that stopped reading.
set -euo pipefail

me=${0##*/}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ $# -ge 1 && $# -le 2 ]] || { echo "Usage: $me BUILD_DIR [SECONDS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=${2:-30}
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# start RATE_CODE: the simulator and the recorder; sets rec and port
start() {
    rm -rf "$work/archive" "$work/tty" "$work/rec.err"
    "$build/tools/kalvex_sim" --link "$work/tty" --now --rate-code "$1" >/dev/null 2>&1 &
    sim=$!
    pids+=("$sim")
    for _ in $(seq 50); do [[ -e $work/tty ]] && break; sleep 0.1; done
    "$build/record/kalvex_record" --archive "$work/archive" --clock host \
        --seedlink 127.0.0.1:0 "$work/tty" 2>"$work/rec.err" &
    rec=$!
    pids+=("$rec")
    for _ in $(seq 100); do
        port=$(sed -n 's/.*serving SeedLink on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/rec.err")
        [[ -n $port ]] && break
        sleep 0.1
    done
}
stop() {
    kill "$rec" "$sim" 2>/dev/null || true
    wait "$rec" "$sim" 2>/dev/null || true
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
summary() { sort -n | awk '{v[NR] = $1} END {if (NR) printf "median %.2f s, max %.2f s (%d records)\n", v[int((NR + 1) / 2)], v[NR], NR; else print "no records"}'; }

echo "== latency, $seconds s each"
for code in 0 20 255; do
    start "$code"
    sleep 3
    python3 "$here/seedlink_reader.py" "$port" "$seconds" >"$work/lat" || true
    stop
    echo "rate code $code: $(tail -n +4 "$work/lat" | summary)"
done

echo "== CPU and memory at rate code 255, $seconds s each"
# measure LABEL READERS STALLED
measure() {
    start 255
    sleep 5
    local readers=()
    for _ in $(seq "$2"); do
        python3 "$here/seedlink_reader.py" "$port" "$((seconds + 5))" >/dev/null &
        readers+=($!)
        pids+=($!)
    done
    if (($3)); then
        python3 "$here/seedlink_reader.py" "$port" "$((seconds + 5))" --stall &
        readers+=($!)
        pids+=($!)
    fi
    sleep 3
    local t0 r0
    t0=$(ticks "$rec")
    r0=$(rss "$rec")
    sleep "$seconds"
    local t1 r1
    t1=$(ticks "$rec")
    r1=$(rss "$rec")
    echo "$1: CPU $(awk -v a="$t0" -v b="$t1" -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%.1f%%", 100 * (b - a) / hz / s}'), RSS $((r1 / 1024)) MB (was $((r0 / 1024)) MB 3 s in)"
    for p in "${readers[@]}"; do kill "$p" 2>/dev/null || true; done
    stop
}
measure "no client" 0 0
measure "8 clients" 8 0
measure "8 clients + 1 stalled" 8 1
