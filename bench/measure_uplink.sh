#!/usr/bin/env bash
# kalvex_record --datalink to the field's ring server, a measurement and not a
# test (it reports and exits 0 whatever the figures), in a network namespace
# of its own (the ring server listens on every address):
#   (a) an hour of records at rate code 255 recorded with the server away,
#       then the server started: how long the catch-up takes and the
#       recorder's CPU meanwhile;
#   (b) the recorder's steady CPU with its ring alone and with one uplink,
#       at rate codes 20 and 255, STEADY seconds each;
#   (c) N stations (a simulator and a recorder each, own station codes) at
#       100 sps x 3 pushing to one server for SPAN seconds, N from NETWORK
#       (default 1 5 10 20), then RESTART (default 10; none for no such run)
#       with the server restarted mid-run: every station's day files against
#       the server's copy of what it accepted, byte for byte, and that copy
#       checked for gaps and overlaps record by record.
# SECTIONS chooses among a b c (default all three). Peers from PEERS (default
# BUILD_DIR/peers/bin).
set -euo pipefail

me=${0##*/}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ $# -ge 1 && $# -le 3 ]] || { echo "Usage: $me BUILD_DIR [SPAN] [STEADY]" >&2; exit 2; }
if [[ -z ${KALVEX_OWN_NETNS:-} ]]; then
    exec "$here/../tests/in_own_netns.sh" bash "$0" "$@"
fi
build=$(cd "$1" && pwd)
span=${2:-60}
steady=${3:-45}
peers=${PEERS:-$build/peers/bin}
sections=${SECTIONS:-a b c}
network_n=${NETWORK:-1 5 10 20}
restart_n=${RESTART:-10}
[[ -x $peers/ringserver ]] || { echo "$me: no ringserver in $peers (set PEERS)" >&2; exit 2; }
work=$(mktemp -d)
pids=()
server=
cleanup() {
    for p in "${pids[@]}" $server; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)
# a process gone counts 0, and is seen by alive
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
alive() { [[ -e /proc/$1 ]] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
percent() { awk -v t="$1" -v s="$2" -v n="${3:-1}" -v hz="$hz" 'BEGIN {printf "%.2f%%", 100 * t / hz / s / n}'; }
now() { date +%s.%N; }

# server_start RING_DIR COPIES_DIR
server_start() {
    mkdir -p "$1" "$2"
    "$peers/ringserver" -Rd "$1" -Rs 512M -DL 16000 -SL 18000 -MSWRITE "$2/%n.%s.%l.%c" \
        -STDERR 2>>"$work/ringserver.err" &
    server=$!
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/16000) 2>/dev/null && return
        sleep 0.1
    done
    echo "$me: the ring server did not start" >&2
}
server_stop() {
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
}
# station NAME RATE_CODE SIM_OPTIONS...: a simulator and a recorder in
# $work/NAME; sets sim and rec
station() {
    local name=$1 code=$2 d=$work/$1
    shift 2
    mkdir -p "$d"
    "$build/tools/kalvex_sim" --link "$d/tty" --rate-code "$code" "$@" >/dev/null 2>&1 &
    sim=$!
    pids+=("$sim")
    for _ in $(seq 50); do [[ -e $d/tty ]] && break; sleep 0.1; done
    "$build/record/kalvex_record" --archive "$d/archive" --station "$name" --flush-seconds 1 \
        --ring-size 256M "${rec_options[@]}" "$d/tty" 2>"$d/rec.err" &
    rec=$!
    pids+=("$rec")
}
# same NAME COPIES_DIR: every day file of NAME's archive against the server's copy
same() {
    local bad=0 f chan
    for f in "$work/$1"/archive/2026/XX/"$1"/*.D/*; do
        chan=$(basename "$f" | cut -d. -f4)
        cmp -s "$f" "$2/XX.$1.00.$chan" || bad=$((bad + 1))
    done
    echo "$bad"
}
grow_stops() {
    local last=-1 size
    for _ in $(seq 600); do
        size=$(du -sb "$1" 2>/dev/null | cut -f1 || true)
        [[ -n $size && $size == "$last" ]] && return
        last=$size
        sleep 3
    done
}

if [[ " $sections " == *" a "* ]]; then
echo "== (a) catch-up of an hour at rate code 255"
rec_options=(--datalink 127.0.0.1:16000)
station CATCH 255 --fast --frames 3600
grow_stops "$work/CATCH/archive"
records=$(($(cat "$work"/CATCH/archive/2026/XX/CATCH/*.D/* | wc -c) / 512))
server_start "$work/ring-a" "$work/copies-a"
until grep -q " back: \| connected: " "$work/CATCH/rec.err"; do sleep 0.02; done
t0=$(now)
k0=$(ticks "$rec")
until grep -q "caught up" "$work/CATCH/rec.err"; do sleep 0.02; done
t1=$(now)
k1=$(ticks "$rec")
took=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}')
echo "$records records ($(grep -o '[0-9]* records ([0-9]* s) behind' "$work/CATCH/rec.err" | tail -1)):" \
    "caught up in $took s, recorder CPU $(percent $((k1 - k0)) "$took") meanwhile;" \
    "day files unlike the server's copy: $(same CATCH "$work/copies-a")"
kill "$rec" "$sim"
wait "$rec" "$sim" 2>/dev/null || true
server_stop
fi

if [[ " $sections " == *" b "* ]]; then
echo "== (b) steady cost of one uplink, $steady s each"
server_start "$work/ring-b" "$work/copies-b"
for code in 20 255; do
    for with in 0 1; do
        rm -rf "$work/STDY"
        rec_options=(--ring "$work/STDY/ring")
        ((with)) && rec_options+=(--datalink 127.0.0.1:16000)
        station STDY "$code"
        sleep 5
        k0=$(ticks "$rec")
        sleep "$steady"
        k1=$(ticks "$rec")
        echo "rate code $code, $( ((with)) && echo "ring + uplink" || echo "ring alone   "): recorder CPU $(percent $((k1 - k0)) "$steady")"
        kill "$rec" "$sim"
        wait "$rec" "$sim" 2>/dev/null || true
    done
done
server_stop
fi

# network N RESTART
network() {
    local n=$1 restart=$2 i recs=() sims=() names=() copies=$work/copies-n$1-$2
    server_start "$work/ring-n$n-$restart" "$copies"
    rec_options=(--datalink 127.0.0.1:16000)
    for i in $(seq "$n"); do
        names+=("$(printf 'N%04d' "$i")")
        station "${names[-1]}" 20
        recs+=("$rec")
        sims+=("$sim")
    done
    # many recorders start one after another: measure once all are sending
    local up=0
    for _ in $(seq 600); do
        up=$(cd "$work" && { grep -l " connected: " "${names[@]/%//rec.err}" 2>/dev/null || true; } | wc -l)
        ((up == n)) && break
        sleep 0.1
    done
    ((up == n)) || echo "$me: only $up of $n recorders connected" >&2
    sleep 5
    local k0=0 k1=0 s0 s1 p
    for p in "${recs[@]}"; do k0=$((k0 + $(ticks "$p"))); done
    s0=$(ticks "$server")
    if ((restart)); then
        sleep $((span / 2))
        server_stop
        sleep 5
        server_start "$work/ring-n$n-$restart" "$copies"
        sleep $((span - span / 2 - 5))
    else
        sleep "$span"
    fi
    local rss=0 rss_max=0 r lost=0
    for p in "${recs[@]}"; do
        k1=$((k1 + $(ticks "$p")))
        alive "$p" || lost=$((lost + 1))
        r=$(rss_kib "$p")
        rss=$((rss + r))
        ((r > rss_max)) && rss_max=$r
    done
    s1=$(ticks "$server")
    local server_rss
    server_rss=$(rss_kib "$server")
    kill "${sims[@]}"
    wait "${sims[@]}" 2>/dev/null || true
    sleep 3
    kill "${recs[@]}"
    wait "${recs[@]}" 2>/dev/null || true
    local bad=0 name
    for name in "${names[@]}"; do bad=$((bad + $(same "$name" "$copies"))); done
    echo "N=$n$( ((restart)) && echo ", server restarted mid-run"): recorder CPU $(percent $((k1 - k0)) "$span" "$n") a station," \
        "RSS $((rss / n / 1024)) MiB a recorder (largest $((rss_max / 1024)))," \
        "$( ((restart)) && echo "server" || echo "server $(percent $((s1 - s0)) "$span"),") RSS $((server_rss / 1024)) MiB;" \
        "day files unlike the server's copy: $bad of $((3 * n));" \
        "the server's copy: $(python3 "$here/mseed_continuity.py" "$copies"/*)$( ((lost)) && echo "; $lost recorders gone before the end")"
    server_stop
    rm -rf "${names[@]/#/$work/}"
}
if [[ " $sections " == *" c "* ]]; then
    echo "== (c) N stations at 100 sps x 3, $span s each"
    for n in $network_n; do network "$n" 0; done
    [[ $restart_n == none ]] || network "$restart_n" 1
fi
