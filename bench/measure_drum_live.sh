#!/usr/bin/env bash
# shellcheck disable=SC2154,SC2059 # client and Combo1 come from load_places; one row format
# kalvex_drum's live cost beside kalvex_mini's on the same stream, a
# measurement and not a test (it reports and exits 0 whatever the figures).
# The simulator at rate code 255, three channels, paced at line speed, on a
# pseudo-terminal, with the frames' clock set to now; kalvex_record takes it
# into an archive, serves SeedLink on a free loopback port and shares the
# line. Then, alternated, each in an X server of its own:
#   kalvex_mini SHARE                         (port 1 chosen in its list)
#   kalvex_drum --archive DIR --seedlink 127.0.0.1:PORT
# Per run: CPU of the program and of its X server (utime+stime in
# /proc/PID/stat) over the run, and the program's RSS at the end and its
# peak (VmHWM).
#   bench/measure_drum_live.sh BUILD_DIR [SECONDS] [RUNS]
# SECONDS (default 60) is each program's measured time, in RUNS (default 3)
# runs of SECONDS/RUNS.
set -euo pipefail

me=${0##*/}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/common.sh
. "$here/common.sh"
# shellcheck source=tools/x_session.sh
. "$here/../tools/x_session.sh"

[[ $# -ge 1 && $# -le 3 ]] || { echo "Usage: $me BUILD_DIR [SECONDS] [RUNS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=${2:-60}
runs=${3:-3}
[[ $seconds =~ ^[0-9]+$ && $runs =~ ^[0-9]+$ && $runs -gt 0 && $seconds -ge $runs ]] ||
    { echo "$me: SECONDS and RUNS: whole numbers, SECONDS at least RUNS" >&2; exit 2; }
per_run=$((seconds / runs))
sim=$build/tools/kalvex_sim
record=$build/record/kalvex_record
mini=$build/kalvex_mini
drum=$build/drum/kalvex_drum
need_programs "$sim" "$record" "$mini" "$drum"
for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "$me: needs $tool (tools/setup.sh installs it)" >&2; exit 2; }
done
load_places "$mini" kalvex_mini || exit 2

bench_work kalvex-drum-live
hz=$(getconf CLK_TCK)
xdo() { timeout 20 xdotool "$@"; }
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/status"; }
frames_sent() { grep -c 'frame [0-9]* sent' "$work/sim.log" || true; }
# Stopped already: not to be signalled again at exit, when its number may be another's.
forget() {
    local keep=() p
    for p in "${pids[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
    pids=("${keep[@]}")
}

# ---- the stream: simulator and recorder, one pair for every run ---------------

# The digitizer's clock at now, so the drum's day (ending now) holds the live edge.
read -r day clock <<<"$(date -u '+%y-%m-%d %H:%M:%S')"
"$sim" -v --now --link "$work/tty" --rate-code 255 --channels 123 --date "$day" --time "$clock" \
    >"$work/sim-out.log" 2>"$work/sim.log" &
sim_pid=$!
pids+=("$sim_pid")
deadline=$((SECONDS + 30))
until [[ -L $work/tty ]]; do
    if ((SECONDS >= deadline)) || ended "$sim_pid"; then echo "$me: the simulator made no port" >&2 && exit 1; fi
    sleep 0.1
done
"$record" --archive "$work/archive" --seedlink 127.0.0.1:0 --share "$work/share" "$work/tty" \
    >"$work/rec.log" 2>&1 &
rec_pid=$!
pids+=("$rec_pid")
port='' slave=''
deadline=$((SECONDS + 30))
until [[ -n $port && -n $slave ]]; do
    if ((SECONDS >= deadline)) || ended "$rec_pid"; then
        echo "$me: the recorder did not start; its log:" >&2
        tail -n 12 "$work/rec.log" >&2
        exit 1
    fi
    sleep 0.1
    port=$(sed -n 's/.*serving SeedLink on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/rec.log")
    slave=$(sed -n 's/.*sharing the line at .* (\(.*\))$/\1/p' "$work/rec.log")
done
# A day file, so the drum finds its channel (the recorder writes at least
# every 10 s).
deadline=$((SECONDS + 60))
until compgen -G "$work/archive/*/*/*/*.D/*" >/dev/null; do
    if ((SECONDS >= deadline)) || ended "$rec_pid"; then echo "$me: no day file within 60 s" >&2 && exit 1; fi
    sleep 0.5
done
# The exact command lines, as the figures' record needs them.
echo "$me: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  kalvex_sim -v --now --link TTY --rate-code 255 --channels 123 --date $day --time $clock"
echo "  kalvex_record --archive ARCHIVE --seedlink 127.0.0.1:0 --share SHARE TTY   (SeedLink on port $port)"
echo "  kalvex_mini SHARE   (port 1 chosen in its list)"
echo "  kalvex_drum --archive ARCHIVE --seedlink 127.0.0.1:$port"
echo "$runs runs of $per_run s each, alternated; CPU in percent of one core from utime+stime"

# ---- one run --------------------------------------------------------------------

# The process has a TCP connection to 127.0.0.1:PORT established.
connected() {
    local pid=$1 hex inodes
    printf -v hex '0100007F:%04X' "$2"
    inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
    [[ -n $inodes ]] || return 1
    awk -v r="$hex" 'NR == FNR { want[$1]; next } $3 == r && $4 == "01" && ($10 in want) { found = 1 } END { exit !found }' \
        <(echo "$inodes") /proc/net/tcp
}

# The process holds the share's pseudo-terminal open.
on_share() { find "/proc/$1/fd" -lname "$slave" 2>/dev/null | grep -q .; }

# Port 1 from kalvex_mini's list, as tools/run_demo_session.sh chooses it.
choose_port_1() {
    local pid=$1 window x y menu attempt i
    window=$(xdo search --onlyvisible --name '^Kalvex - ' 2>/dev/null | head -n 1) || true
    [[ -n $window ]] || return 1
    eval "$(xdo getwindowgeometry --shell "$window")"
    menu=$((HEIGHT - client[1]))
    x=$((X + Combo1[0] + Combo1[2] - 8)) y=$((Y + menu + Combo1[1] + Combo1[3] / 2))
    for ((attempt = 1; attempt <= 3; attempt++)); do
        xdo mousemove "$x" "$y" click 1
        sleep 1
        (($(xdo search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) > 1)) || continue
        xdo key Home Return
        for ((i = 0; i < 20; i++)); do
            on_share "$pid" && return 0
            sleep 0.25
        done
        xdo key Escape
    done
    return 1
}

# run NAME OUT: one program in an X server of its own; key=value lines into OUT.
run() {
    local name=$1 out=$2 dir=$work/run prog_pid ready deadline
    rm -rf "$dir" && mkdir -m 700 "$dir" "$dir/xdg"
    start_x_server "$dir" 30 2>"$dir/x-start.log" || return 1
    pids+=("$xvfb_pid")
    case $name in
    kalvex_mini) QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$dir/xdg "$mini" "$work/share" >"$dir/program.log" 2>&1 & ;;
    kalvex_drum) QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$dir/xdg "$drum" --archive "$work/archive" \
        --seedlink "127.0.0.1:$port" >"$dir/program.log" 2>&1 & ;;
    esac
    prog_pid=$!
    pids+=("$prog_pid")
    ready=1
    deadline=$((SECONDS + 60))
    until [[ -n $(xdo search --onlyvisible --pid "$prog_pid" 2>/dev/null) ]]; do
        if ((SECONDS >= deadline)) || ended "$prog_pid"; then ready=0 && break; fi
        sleep 0.2
    done
    if ((ready)); then
        case $name in
        kalvex_mini) choose_port_1 "$prog_pid" || ready=0 ;;
        kalvex_drum)
            until connected "$prog_pid" "$port"; do
                if ((SECONDS >= deadline)) || ended "$prog_pid"; then ready=0 && break; fi
                sleep 0.2
            done
            ;;
        esac
    fi
    if ((ready)); then
        # Past start-up: the drum's read of the archive, the monitor's first frames.
        sleep 3
        local t0 x0 f0 w0 t1 x1 f1 w1
        t0=$(ticks "$prog_pid") x0=$(ticks "$xvfb_pid") f0=$(frames_sent) w0=$(date +%s%N)
        sleep "$per_run"
        t1=$(ticks "$prog_pid") x1=$(ticks "$xvfb_pid") f1=$(frames_sent) w1=$(date +%s%N)
        awk -v p=$((t1 - t0)) -v x=$((x1 - x0)) -v hz="$hz" -v w=$(((w1 - w0) / 1000000)) -v f=$((f1 - f0)) \
            'BEGIN { printf "cpu=%.3f\nxcpu=%.3f\nframes=%d\n", 100 * p / hz / (w / 1e3), 100 * x / hz / (w / 1e3), f }' >"$out"
        echo "rss=$(status_kb "$prog_pid" VmRSS)" >>"$out"
        echo "hwm=$(status_kb "$prog_pid" VmHWM)" >>"$out"
        ended "$prog_pid" && rm -f "$out" && ready=0
    fi
    ((ready)) || { tail -n 8 "$dir/program.log" "$dir/xvfb.log" >"${out%.res}.log" 2>/dev/null || true; }
    stop_pid "$prog_pid"
    stop_pid "$xvfb_pid"
    forget "$prog_pid"
    forget "$xvfb_pid"
    ((ready))
}

# ---- the runs, alternated, each order as often ---------------------------------

failed=()
for ((rep = 1; rep <= runs; rep++)); do
    order=(kalvex_mini kalvex_drum)
    ((rep % 2)) || order=(kalvex_drum kalvex_mini)
    for p in "${order[@]}"; do
        run "$p" "$work/$p.$rep.res" || {
            failed+=("$p#$rep")
            echo "    $p run $rep failed; its logs end:"
            sed 's/^/      /' "$work/$p.$rep.log" 2>/dev/null || true
        }
    done
    echo "    run $rep of $runs done"
done
((${#failed[@]} == 0)) || echo "    failed runs (left out): ${failed[*]}"

# ---- summary --------------------------------------------------------------------

values() { sed -n "s/^$1=//p" "${@:2}" 2>/dev/null | sort -g; }
median() { awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
spread() {
    local v
    v=$(values "$1" "${@:2}")
    [[ -n $v ]] || { echo n/a; return; }
    printf '%.2f [%.2f-%.2f]' "$(median <<<"$v")" "$(head -n 1 <<<"$v")" "$(tail -n 1 <<<"$v")"
}
# Program and X server together, run by run.
sums() { for f in "$@"; do awk -F= '/^cpu=/ { c = $2 } /^xcpu=/ { x = $2 } END { print c + x }' "$f"; done | sort -g; }

fmt='%-12s %-20s %-20s %-20s %9s %9s %7s\n'
echo
printf "$fmt" program "CPU %" "X server CPU %" "both CPU %" "RSS MiB" "peak MiB" frames
declare -A both
for p in kalvex_mini kalvex_drum; do
    files=("$work/$p".*.res)
    [[ -e ${files[0]} ]] || { printf '%-12s all runs failed\n' "$p"; continue; }
    s=$(sums "${files[@]}")
    both[$p]=$(median <<<"$s")
    printf "$fmt" "$p" "$(spread cpu "${files[@]}")" "$(spread xcpu "${files[@]}")" \
        "$(printf '%.2f [%.2f-%.2f]' "${both[$p]}" "$(head -n 1 <<<"$s")" "$(tail -n 1 <<<"$s")")" \
        "$(values rss "${files[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')" \
        "$(values hwm "${files[@]}" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }')" \
        "$(values frames "${files[@]}" | median)"
done
if [[ -n ${both[kalvex_mini]:-} && -n ${both[kalvex_drum]:-} ]]; then
    awk -v d="${both[kalvex_drum]}" -v m="${both[kalvex_mini]}" 'BEGIN {
        if (m > 0) printf "drum and its X server / mini and its X server (medians): %.2f (%+.2f points of a core)\n", d / m, d - m }'
fi
echo "RSS: median of VmRSS at each run's end; peak: the largest VmHWM"

stop_pid "$rec_pid"
stop_pid "$sim_pid"
exit 0
