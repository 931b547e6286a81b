#!/usr/bin/env bash
# kalvex_record's live half against its line, a measurement and not a test
# (it reports and exits 0 whatever the figures). At rate code 255, paced at
# line speed, the simulator losing what the recorder does not take in time
# (--overrun, as a UART does); the figure is the longest time between two
# reads of the line by the recorder (strace on its reading thread), and the
# bytes the line lost, alone and under each load, on loopback:
#   info      8 connections of 1000 pipelined INFO STREAMS / INFO GAPS, again and again
#   stream    32 clients streaming from sequence 1 of a ring of more than 4096 records
#   connects  100 connections a second
#   stall     a DataLink server that answers half a reply and then reads nothing
#   all       all four at once
# Usage: bench/measure_live.sh BUILD_DIR [SECONDS]
set -euo pipefail

me=${0##*/}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/common.sh
source "$here/common.sh"
[[ $# -ge 1 && $# -le 2 ]] || { echo "Usage: $me BUILD_DIR [SECONDS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=${2:-30}
need_programs "$build/tools/kalvex_sim" "$build/record/kalvex_record"
command -v strace >/dev/null || { echo "$me: needs strace" >&2; exit 2; }
bench_work kalvex_live
sim=$build/tools/kalvex_sim
rec=$build/record/kalvex_record

port_of() {
    local p
    for _ in $(seq 150); do
        p=$(sed -n 's/.*serving SeedLink on 127.0.0.1:\([0-9]*\).*/\1/p' "$1")
        [[ -n $p ]] && { echo "$p"; return; }
        sleep 0.1
    done
    echo "$me: the recorder did not serve:" >&2
    cat "$1" >&2
    exit 1
}

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

echo "== filling a ring with the records of 1000 fast frames"
"$sim" --link "$work/tty" --fast --rate-code 255 --frames 1000 >/dev/null 2>&1 &
fill_sim=$!
pids+=("$fill_sim")
"$rec" --archive "$work/fill" --seedlink 127.0.0.1:0 --ring "$work/ring" "$work/tty" 2>"$work/fill.err" &
fill_rec=$!
pids+=("$fill_rec")
last=-1
for _ in $(seq 600); do
    sleep 1
    now=$(du -sb "$work/fill" 2>/dev/null | cut -f1)
    [[ $now == "$last" ]] && break
    last=$now
done
kill -TERM "$fill_rec" "$fill_sim"
wait "$fill_rec" "$fill_sim" 2>/dev/null || true
grep -o 'ring [0-9]*' "$work/fill.err" | tail -1

# run LABEL: one recording of $seconds s under the loads LABEL names
run() {
    local label=$1 extra=()
    rm -rf "$work/a" "$work/tty" "$work/rec.err" "$work/sim.err" "$work/trace"
    local stall_port=""
    if [[ $label == stall || $label == all ]]; then
        stall_port=$(free_port)
        python3 "$here/live_load.py" stall-server "$stall_port" "$((seconds + 20))" &
        pids+=($!)
        extra=(--datalink "127.0.0.1:$stall_port")
        sleep 0.5
    fi
    "$sim" --link "$work/tty" --overrun --rate-code 255 >/dev/null 2>"$work/sim.err" &
    local s=$!
    pids+=("$s")
    for _ in $(seq 50); do [[ -e $work/tty ]] && break; sleep 0.1; done
    "$rec" --archive "$work/a" --seedlink 127.0.0.1:0 --ring "$work/ring" "${extra[@]}" \
        "$work/tty" 2>"$work/rec.err" &
    local r=$!
    pids+=("$r")
    local port
    port=$(port_of "$work/rec.err")
    sleep 3
    local fds
    fds=$(for f in /proc/$r/fd/*; do [[ $(readlink "$f") == /dev/pts/* ]] && basename "$f"; done | tr '\n' ' ' || true)
    # The reading thread only (its tid is the pid): the live thread's calls
    # are not stopped, so strace does not put its own cost between them.
    strace -ttt -e trace=read -e signal=none -o "$work/trace" -p "$r" 2>/dev/null &
    local st=$!
    pids+=("$st")
    sleep 1
    local loads=()
    if [[ $label == info || $label == all ]]; then
        python3 "$here/live_load.py" info "$port" 8 "$seconds" & loads+=($!)
    fi
    if [[ $label == stream || $label == all ]]; then
        python3 "$here/live_load.py" stream "$port" 32 "$seconds" & loads+=($!)
    fi
    if [[ $label == connects || $label == all ]]; then
        python3 "$here/live_load.py" connects "$port" 100 "$seconds" & loads+=($!)
    fi
    pids+=("${loads[@]}")
    sleep "$seconds"
    for p in "${loads[@]}"; do kill "$p" 2>/dev/null || true; done
    kill -INT "$st" 2>/dev/null || true
    wait "$st" 2>/dev/null || true
    kill -TERM "$r"
    wait "$r" 2>/dev/null || true
    kill -TERM "$s"
    wait "$s" 2>/dev/null || true
    local lost gaps
    lost=$(sed -n 's/.*overrun: \([0-9]*\) bytes dropped$/\1/p' "$work/sim.err" | tail -1)
    # The line's descriptor is the one read most (the device's lock holds another).
    gaps=$(awk -v fds=" $fds " '
        $2 ~ /^read\(/ {
            fd = substr($2, 6) + 0
            if (index(fds, " " fd " ") == 0) next
            t = $1 + 0
            if (fd in prev) { d = t - prev[fd]; if (d > max[fd]) max[fd] = d; n[fd]++ }
            prev[fd] = t
        }
        END {
            best = -1
            for (f in n) if (best < 0 || n[f] > n[best]) best = f
            if (best >= 0) printf "longest between reads %.1f ms over %d reads", max[best] * 1000, n[best]
            else printf "no reads seen"
        }' "$work/trace")
    local dropped
    dropped=$(grep -c 'SeedLink client .* dropped' "$work/rec.err" || true)
    printf '%-9s %s; line lost %s bytes; %s SeedLink drops said\n' "$label" "$gaps" "${lost:-?}" "$dropped"
}

echo "== rate code 255, $seconds s each (strace slows the recorder a little)"
for label in alone info stream connects stall all; do run "$label"; done
