#!/usr/bin/env bash
# Whole-process cost of the monitor against bench/serial_floor (a program that
# only receives the line), on the same simulator stream, alternating many
# short runs because the machine is shared and noisy:
#   (a) port open, nothing arriving;
#   (b) rate code 20, three channels, paced at line speed;
#   (c) rate code 255, three channels, paced at line speed (all three programs);
# then start-up to a mapped window next to bench/minimal_window, and the
# in-process benchmarks if built. Each monitor run has an X server of its own.
# A measurement, not a test: it reports and exits 0 whatever the figures.
set -euo pipefail

me=${0##*/}
# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
session=$here/../tools/run_demo_session.sh

usage() {
    cat <<EOF
Usage: $me [--cases LETTERS] BUILD_DIR [SECONDS] [REPS]

  BUILD_DIR   a build of this repository (programs, tools/kalvex_sim, bench/)
  SECONDS     length of each measured run (default 20)
  REPS        runs of each program in each case (default 3, at least 3 is wise)
  --cases     which parts to run, any of a b c s (s: start-up) and i
              (in-process benchmarks); default abcsi
  --programs  which monitors case (c) and start-up run, comma-separated;
              default kalvex_spectrum,kalvex_mini,kalvex_wide

Per case and program: CPU of the whole process (all threads) as percent of one
core, median [min-max], from utime+stime in /proc/PID/stat and, finer, from
the tasks' schedstat run time; the ratio to the floor (schedstat medians); the
X server's CPU; wake-ups a second (voluntary context switches of all tasks);
peak RSS (VmHWM, the largest over the runs); and, with strace, over a shorter
traced interval after the measured one: requests to the X server a second
(writev calls) and reads of the serial device a second, with bytes per read;
and the run time of the process and its X server together for each frame the
simulator sent (ms/frame; n/a while no frames come).
EOF
}

cases=abcsi
programs=(kalvex_spectrum kalvex_mini kalvex_wide)
while [[ ${1:-} == -* ]]; do
    case $1 in
    --cases) cases=${2:?--cases needs letters} && shift ;;
    --programs) IFS=, read -r -a programs <<<"${2:?--programs needs names}" && shift ;;
    -h | --help) usage && exit 0 ;;
    *) usage >&2 && exit 2 ;;
    esac
    shift
done
[[ $# -ge 1 && $# -le 3 ]] || { usage >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=${2:-20}
reps=${3:-3}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "$me: SECONDS: a positive whole number" >&2; exit 2; }
[[ $reps =~ ^[0-9]+$ && $reps -gt 0 ]] || { echo "$me: REPS: a positive whole number" >&2; exit 2; }
[[ $cases =~ ^[abcsi]+$ ]] || { echo "$me: --cases: letters among a b c s i" >&2; exit 2; }

sim=$build/tools/kalvex_sim
floor=$build/bench/serial_floor
minimal=$build/bench/minimal_window
for p in "${programs[@]}"; do
    [[ $p =~ ^kalvex_(spectrum|mini|wide)$ ]] || { echo "$me: --programs: among kalvex_spectrum, kalvex_mini, kalvex_wide" >&2; exit 2; }
done
need_programs "$sim" "$floor" "$minimal" "${programs[@]/#/$build/}"

bench_work kalvex-measure

have_strace=0
command -v strace >/dev/null && have_strace=1
# Traced after the measured interval, so tracing does not weigh on the CPU figures.
trace_seconds=$((seconds / 4))
((trace_seconds < 2)) && trace_seconds=2
((trace_seconds > 5)) && trace_seconds=5

export CLK_TCK have_strace trace_seconds
CLK_TCK=$(getconf CLK_TCK)

# ---- sampling (also run as run_demo_session's hook, hence exported) ----------

# utime + stime in clock ticks; fields counted after the ')' that ends the name.
stat_ticks() {
    local rest
    rest=$(<"/proc/$1/stat") || return 1
    rest=${rest##*) }
    local -a f
    read -r -a f <<<"$rest"
    echo $((f[11] + f[12]))
}

# Run time of all the process's tasks in ns, and their voluntary switches.
task_sums() {
    local t ns=0 vol=0 line
    for t in /proc/"$1"/task/*; do
        read -r line _ 2>/dev/null <"$t/schedstat" && ns=$((ns + line))
        line=$(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$t/status" 2>/dev/null) &&
            vol=$((vol + ${line:-0}))
    done
    echo "$ns $vol"
}

# The process's serial device: its descriptor on a pseudo-terminal.
serial_fd() {
    local fd target
    for fd in /proc/"$1"/fd/*; do
        [[ ${fd##*/} -gt 2 ]] || continue
        target=$(readlink "$fd" 2>/dev/null) || continue
        [[ $target == /dev/pts/* ]] && { echo "${fd##*/}"; return 0; }
    done
    return 1
}

# Frames the simulator has sent so far, by its -v log.
frames_sent() { grep -c 'frame [0-9]* sent' "$1" 2>/dev/null || true; }

# sample PID XPID SECONDS OUT SIM_LOG: key=value lines into OUT. XPID may be empty.
sample() {
    local pid=$1 xpid=$2 secs=$3 out=$4 sim_log=$5
    local t0 t1 x0=0 x1=0 w0 w1 ns0 ns1 vol0 vol1 f0 f1
    t0=$(stat_ticks "$pid")
    [[ -n $xpid ]] && read -r x0 _ <<<"$(task_sums "$xpid")"
    read -r ns0 vol0 <<<"$(task_sums "$pid")"
    f0=$(frames_sent "$sim_log")
    w0=$(date +%s%N)
    sleep "$secs"
    t1=$(stat_ticks "$pid")
    [[ -n $xpid ]] && read -r x1 _ <<<"$(task_sums "$xpid")"
    read -r ns1 vol1 <<<"$(task_sums "$pid")"
    f1=$(frames_sent "$sim_log")
    w1=$(date +%s%N)
    local wall_ns=$((w1 - w0))
    {
        awk -v t=$((t1 - t0)) -v hz="$CLK_TCK" -v w="$wall_ns" 'BEGIN { printf "cpu=%.4f\n", 100 * t / hz / (w / 1e9) }'
        awk -v n=$((ns1 - ns0)) -v w="$wall_ns" 'BEGIN { printf "cpu_ns=%.4f\n", 100 * n / w }'
        awk -v v=$((vol1 - vol0)) -v w="$wall_ns" 'BEGIN { printf "wake=%.2f\n", v / (w / 1e9) }'
        [[ -n $xpid ]] && awk -v n=$((x1 - x0)) -v w="$wall_ns" 'BEGIN { printf "xcpu=%.4f\n", 100 * n / w }'
        # Run time of the process and its X server for each frame that came.
        ((f1 > f0)) && awk -v n=$((ns1 - ns0)) -v x=$((x1 - x0)) -v f=$((f1 - f0)) 'BEGIN { printf "frame_ms=%.3f\n", (n + x) / f / 1e6 }'
        echo "rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status")"
    } >"$out"
    ((have_strace)) || return 0
    local fd log=$out.strace
    fd=$(serial_fd "$pid") || fd=
    timeout -s INT "$trace_seconds" strace -f -qq -e trace=read,writev -o "$log" -p "$pid" 2>"$log.err" || true
    # Not allowed to trace, or the process went: no counts rather than zeros.
    [[ -e $log && ! -s $log.err ]] || return 0
    awk -v fd="$fd" -v secs="$trace_seconds" '
        /writev\(/ { x++ }
        fd != "" && index($0, "read(" fd ",") { r++; if ($NF ~ /^[0-9]+$/) { n++; b += $NF } }
        END {
            printf "xreq=%.1f\n", x / secs
            if (fd != "") printf "reads=%.1f\nread_bytes=%.0f\n", r / secs, n ? b / n : 0
        }' "$log" >>"$out"
}

# The X server the session started: the hook's siblings.
xvfb_of() {
    local p
    for p in /proc/[0-9]*; do
        [[ $(cat "$p/comm" 2>/dev/null) == Xvfb ]] || continue
        [[ $(awk '{ print $4 }' "$p/stat" 2>/dev/null) == "$1" ]] && { echo "${p##*/}"; return 0; }
    done
}
export -f stat_ticks task_sums serial_fd frames_sent sample xvfb_of

# ---- one run ------------------------------------------------------------------

ended() { ! kill -0 "$1" 2>/dev/null || [[ $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

stop() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# run_floor OUT FRAMES_TO_WAIT SETTLE SIM_ARGS...
run_floor() {
    local out=$1 frames=$2 settle=$3
    shift 3
    local dir=$work/floor-run sim_pid floor_pid deadline
    rm -rf "$dir" && mkdir "$dir"
    "$sim" -v --link "$dir/port" "$@" >"$dir/sim-out.log" 2>"$dir/sim.log" &
    sim_pid=$!
    pids+=("$sim_pid")
    deadline=$((SECONDS + 30))
    until [[ -L $dir/port ]]; do
        ((SECONDS < deadline)) && ! ended "$sim_pid" || { stop "$sim_pid"; return 1; }
        sleep 0.1
    done
    "$floor" "$dir/port" </dev/null >"$dir/floor.log" 2>&1 &
    floor_pid=$!
    pids+=("$floor_pid")
    # As the session waits: the port opened, then the frame after the N-th sent.
    local pattern='reader opened the port' count=1
    ((frames > 0)) && pattern='frame [0-9]+ sent' count=$((frames + 1))
    deadline=$((SECONDS + 60))
    until (($(grep -cE "$pattern" "$dir/sim.log" || true) >= count)); do
        if ((SECONDS >= deadline)) || ended "$floor_pid" || ended "$sim_pid"; then
            cat "$dir"/*.log >"${out%.res}.log" 2>/dev/null
            stop "$floor_pid"
            stop "$sim_pid"
            return 1
        fi
        sleep 0.1
    done
    sleep "$settle"
    sample "$floor_pid" "" "$seconds" "$out" "$dir/sim.log"
    stop "$floor_pid"
    stop "$sim_pid"
}

# run_program PROGRAM OUT FRAMES_TO_WAIT SETTLE SIM_ARGS...
run_program() {
    local program=$1 out=$2 frames=$3 settle=$4
    shift 4
    "$session" "$build/$program" "$sim" --timeout 60 --frames "$frames" --settle "$settle" \
        --hook "sample \"\$KALVEX_PID\" \"\$(xvfb_of \$PPID)\" $seconds $(printf '%q' "$out") \"\$KALVEX_SIM_LOG\"" \
        -- "$@" >"${out%.res}.log" 2>&1
}

# ---- summary --------------------------------------------------------------------

# values KEY FILES...: the key's values, one a line, sorted.
values() {
    local key=$1
    shift
    sed -n "s/^$key=//p" "$@" 2>/dev/null | sort -g
}
median() { awk '{ v[NR] = $1 } END { if (!NR) { print ""; exit } print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# stat KEY FORMAT FILES...: "median [min-max]" or n/a.
spread() {
    local key=$1 fmt=$2 v
    shift 2
    v=$(values "$key" "$@")
    [[ -n $v ]] || { echo n/a; return; }
    printf "$fmt [$fmt-$fmt]" "$(median <<<"$v")" "$(head -n 1 <<<"$v")" "$(tail -n 1 <<<"$v")"
}
mid() {
    local key=$1 fmt=$2 v
    shift 2
    v=$(values "$key" "$@")
    [[ -n $v ]] && printf "$fmt" "$(median <<<"$v")" || echo n/a
}

row_format='%-16s %-22s %-22s %7s %9s %8s %8s %9s %14s %9s\n'

summarise() {
    local dir=$1 name floor_ns ns ratio files reads xreq rss xcpu
    shift
    printf "$row_format" program "CPU % (stat)" "CPU % (schedstat)" "x floor" "X srv %" wake/s "RSS MiB" "X req/s" "reads/s (B)" "ms/frame"
    floor_ns=$(values cpu_ns "$dir"/serial_floor.*.res | median)
    for name in serial_floor "${@}"; do
        files=("$dir/$name".*.res)
        [[ -e ${files[0]} ]] || { printf '%-16s all runs failed\n' "$name"; continue; }
        ns=$(values cpu_ns "${files[@]}" | median)
        ratio=n/a
        [[ -n $ns && -n $floor_ns ]] && ratio=$(awk -v a="$ns" -v b="$floor_ns" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
        xcpu=-
        [[ $name != serial_floor ]] && xcpu=$(mid xcpu %.3f "${files[@]}")
        rss=$(values rss "${files[@]}" | tail -n 1)
        [[ -n $rss ]] && rss=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') || rss=n/a
        xreq=-
        [[ $name != serial_floor ]] && xreq=$(mid xreq %.1f "${files[@]}")
        reads="$(mid reads %.1f "${files[@]}") ($(mid read_bytes %.0f "${files[@]}"))"
        [[ $reads == "n/a (n/a)" ]] && reads=n/a
        printf "$row_format" "$name" "$(spread cpu %.2f "${files[@]}")" "$(spread cpu_ns %.3f "${files[@]}")" \
            "$ratio" "$xcpu" "$(mid wake %.1f "${files[@]}")" "$rss" "$xreq" "$reads" "$(mid frame_ms %.2f "${files[@]}")"
    done
}

# ---- the cases --------------------------------------------------------------------

# run_case LETTER TITLE FRAMES SETTLE "PROGRAMS" SIM_ARGS...
run_case() {
    local letter=$1 title=$2 frames=$3 settle=$4 progs=$5
    shift 5
    local dir=$work/case-$letter rep p failed=()
    mkdir -p "$dir"
    echo
    echo "($letter) $title: $reps runs of ${seconds} s for each, alternated"
    for ((rep = 1; rep <= reps; rep++)); do
        for p in serial_floor $progs; do
            if [[ $p == serial_floor ]]; then
                run_floor "$dir/$p.$rep.res" "$frames" "$settle" "$@"
            else
                run_program "$p" "$dir/$p.$rep.res" "$frames" "$settle" "$@"
            fi || {
                rm -f "$dir/$p.$rep.res"
                failed+=("$p#$rep")
                echo "    $p run $rep failed; its log ends:"
                tail -n 12 "$dir/$p.$rep.log" 2>/dev/null | sed 's/^/      /'
            }
        done
        echo "    run $rep of $reps done"
    done
    ((${#failed[@]} == 0)) || echo "    failed runs (left out): ${failed[*]}"
    # shellcheck disable=SC2086
    summarise "$dir" $progs
}

echo "$me: $(nproc) cores, $(uname -r); clock tick ${CLK_TCK} Hz; strace: $( ((have_strace)) && echo "yes, ${trace_seconds} s traced after each run" || echo "n/a")"
echo "CPU in percent of one core; RSS is VmHWM, the largest over the runs; X req/s counts writev"
echo "calls; reads/s counts read calls on the serial device, (B) their mean bytes; ms/frame is"
echo "the run time of the process and its X server for each frame sent; load: $(cut -d' ' -f1-3 /proc/loadavg)."

[[ $cases == *a* ]] && run_case a "port open, nothing arriving" 0 3 "kalvex_spectrum" --frames 0
[[ $cases == *b* ]] && run_case b "rate code 20, three channels, paced" 2 1 "kalvex_spectrum" --rate-code 20 --channels 123
[[ $cases == *c* ]] && run_case c "rate code 255, three channels, paced" 2 1 "${programs[*]}" --rate-code 255 --channels 123

# ---- start-up -------------------------------------------------------------------

# startup PROGRAM: ms from exec to a mapped window of its own, in a fresh X server.
startup() {
    local program=$1 dir=$work/startup xvfb_pid prog_pid t0 t1 deadline
    rm -rf "$dir" && mkdir -m 700 "$dir"
    Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    deadline=$((SECONDS + 30))
    until grep -q '^[0-9]' "$dir/display" 2>/dev/null; do
        ((SECONDS < deadline)) || { stop "$xvfb_pid"; return 1; }
        sleep 0.05
    done
    local display
    display=:$(head -n 1 "$dir/display")
    t0=$(date +%s%N)
    DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$dir "$program" </dev/null >"$dir/program.log" 2>&1 &
    prog_pid=$!
    pids+=("$prog_pid")
    deadline=$((SECONDS + 30))
    until [[ -n $(DISPLAY=$display xdotool search --onlyvisible --pid "$prog_pid" 2>/dev/null) ]]; do
        if ((SECONDS >= deadline)) || ended "$prog_pid"; then
            stop "$prog_pid"
            stop "$xvfb_pid"
            return 1
        fi
        sleep 0.01
    done
    t1=$(date +%s%N)
    stop "$prog_pid"
    stop "$xvfb_pid"
    echo $(((t1 - t0) / 1000000))
}

if [[ $cases == *s* ]]; then
    echo
    echo "start-up: exec to a mapped window, ms, $reps runs each in a fresh X server (polled every 10 ms)"
    names=(minimal_window "${programs[@]}")
    paths=("$minimal" "${programs[@]/#/$build/}")
    for p in "${paths[@]}"; do startup "$p" >/dev/null || true; done # warm the file cache
    for ((rep = 1; rep <= reps; rep++)); do
        for i in "${!names[@]}"; do
            ms=$(startup "${paths[i]}") && echo "$ms" >>"$work/startup.${names[i]}" || true
        done
    done
    base=$(sort -g "$work/startup.minimal_window" 2>/dev/null | median)
    printf '%-16s %-20s %s\n' program "median [min-max]" "x minimal_window"
    for name in "${names[@]}"; do
        v=$(sort -g "$work/startup.$name" 2>/dev/null) || v=
        if [[ -z $v ]]; then
            printf '%-16s %s\n' "$name" "n/a (no window)"
            continue
        fi
        m=$(median <<<"$v")
        printf '%-16s %-20s %s\n' "$name" "$(printf '%.0f [%d-%d]' "$m" "$(head -n 1 <<<"$v")" "$(tail -n 1 <<<"$v")")" \
            "$(awk -v a="$m" -v b="${base:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
    done
fi

# ---- in-process -------------------------------------------------------------------

if [[ $cases == *i* ]]; then
    # The read loop per frame, and one frame through the real kalvex_spectrum
    # window (decode, strips, spectra, six replots and the paint), offscreen.
    for bench in kalvex_bench kalvex_window_bench; do
        echo
        if [[ -x $build/bench/$bench ]]; then
            echo "in-process benchmarks (bench/$bench):"
            QT_QPA_PLATFORM=offscreen "$build/bench/$bench" --benchmark_min_time=0.5 2>/dev/null |
                sed -n '/^BM_/s/^/    /p' || echo "    n/a"
        else
            echo "in-process benchmarks: n/a (bench/$bench not built)"
        fi
    done
fi
exit 0
