#!/usr/bin/env bash
# Two builds of a monitor side by side: each pair of runs goes at the same
# time, each on a simulator and an X server of its own, so both meet the same
# load. On a shared machine the load moves by more than a change is worth
# between two runs one after the other; side by side it cancels.
# A measurement, not a test: it reports and exits 0 whatever the figures.
set -euo pipefail

me=${0##*/}
here=$(cd "$(dirname "$0")" && pwd)
session=$here/../tools/run_demo_session.sh

usage() {
    cat <<EOF
Usage: $me [--program NAME] [--rate-code N] BUILD_A BUILD_B [SECONDS] [PAIRS]

  BUILD_A, BUILD_B  two builds of this repository
  SECONDS           length of each measured run (default 30)
  PAIRS             runs side by side (default 4)
  --program         kalvex_spectrum (default), kalvex_mini or kalvex_wide
  --rate-code       the simulator's rate code, three channels, paced (default 255)

Per run: the run time of the monitor (all threads) and of its X server, in
microseconds a second, from the tasks' schedstat; then per build the median,
and B's median over A's.
EOF
}

program=kalvex_spectrum
rate=255
while [[ ${1:-} == -* ]]; do
    case $1 in
    --program) program=${2:?--program needs a name} && shift ;;
    --rate-code) rate=${2:?--rate-code needs a number} && shift ;;
    -h | --help) usage && exit 0 ;;
    *) usage >&2 && exit 2 ;;
    esac
    shift
done
[[ $# -ge 2 && $# -le 4 ]] || { usage >&2; exit 2; }
[[ $program =~ ^kalvex_(spectrum|mini|wide)$ ]] || { echo "$me: --program: kalvex_spectrum, kalvex_mini or kalvex_wide" >&2; exit 2; }
[[ $rate =~ ^[0-9]+$ ]] || { echo "$me: --rate-code: a number" >&2; exit 2; }
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
seconds=${3:-30}
pairs=${4:-4}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 && $pairs =~ ^[0-9]+$ && $pairs -gt 0 ]] ||
    { echo "$me: SECONDS and PAIRS: positive whole numbers" >&2; exit 2; }
for f in "$a/$program" "$b/$program" "$a/tools/kalvex_sim"; do
    [[ -x $f ]] || { echo "$me: not built: $f" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-pair.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Run by the session's hook: the session's X server is the hook's sibling.
hook='run_ns() { local t n=0 v; for t in /proc/$1/task/*; do read -r v _ <"$t/schedstat" && n=$((n + v)); done; echo $n; }
xpid=$(pgrep -P $PPID -x Xvfb | head -n 1)
p0=$(run_ns $KALVEX_PID); x0=$(run_ns $xpid); sleep '$seconds'
p1=$(run_ns $KALVEX_PID); x1=$(run_ns $xpid)
echo "$(( (p1 - p0) / ('$seconds' * 1000) )) $(( (x1 - x0) / ('$seconds' * 1000) ))" >"$KALVEX_PAIR_OUT"'

# one BUILD OUT: a session of BUILD's monitor; its two figures into OUT.
one() {
    KALVEX_PAIR_OUT=$2 "$session" "$1/$program" "$a/tools/kalvex_sim" --timeout 60 --frames 2 --settle 2 \
        --hook "$hook" -- --rate-code "$rate" --channels 123 >"${2%.res}.log" 2>&1 || echo "    a run of $1 failed" >&2
}

echo "$me: $program, rate code $rate, $pairs pairs of ${seconds} s side by side; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %16s %16s\n' pair "A proc/X us/s" "B proc/X us/s"
for ((i = 1; i <= pairs; i++)); do
    one "$a" "$work/a.$i.res" &
    one "$b" "$work/b.$i.res"
    wait
    printf '%-6s %16s %16s\n' "$i" "$(tr ' ' / <"$work/a.$i.res" 2>/dev/null || echo -)" \
        "$(tr ' ' / <"$work/b.$i.res" 2>/dev/null || echo -)"
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# column SIDE N: the median of field N over SIDE's runs.
column() { cat "$work/$1".*.res 2>/dev/null | awk -v n="$2" '{ print $n }' | median; }
a_proc=$(column a 1) a_x=$(column a 2) b_proc=$(column b 1) b_x=$(column b 2)
echo "median A: process ${a_proc:-n/a}, X server ${a_x:-n/a} us/s ($a)"
echo "median B: process ${b_proc:-n/a}, X server ${b_x:-n/a} us/s ($b)"
awk -v a="${a_proc:-0}" -v b="${b_proc:-0}" -v xa="${a_x:-0}" -v xb="${b_x:-0}" 'BEGIN {
    if (a > 0 && xa > 0) printf "B / A: process %.3f, X server %.3f, together %.3f\n", b / a, xb / xa, (b + xb) / (a + xa) }'
exit 0
