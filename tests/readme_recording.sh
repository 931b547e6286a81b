#!/usr/bin/env bash
# README's "Recording" section walked through as a new user would: each of
# its commands run, with the simulator standing in for /dev/ttyUSB0 and a
# home of its own. The commands are taken from README itself, so a command
# changed there and not here fails the test. systemctl and journalctl need a
# running systemd: the unit is checked by the package test instead.
set -euo pipefail

me=${0##*/}
[[ $# -eq 1 ]] || { echo "Usage: $me BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
top="$(cd "$(dirname "$0")/.." && pwd)"
sim=$build/tools/kalvex_sim

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
ok() { echo "ok:   $*"; }

# The walk-through, in README's order; SKIP: not run here.
walk=(
    "kalvex_record --station HILL1 /dev/ttyUSB0"
    "kalvex_record --share /tmp/kalvex-share /dev/ttyUSB0"
    "kalvex_spectrum /tmp/kalvex-share"
    "kalvex_sim --replay ~/.local/share/kalvex/archive/2026/XX/HILL1/EH?.D/*.2026.349 --link /tmp/kalvex-replay"
    "kalvex_spectrum /tmp/kalvex-replay"
    "SKIP sudo systemctl enable --now kalvex-record@ttyUSB0"
    "SKIP journalctl -u kalvex-record@ttyUSB0"
)

echo "== README's commands"
mapfile -t readme < <(awk '/^## Recording/ { on = 1; next } /^## / { on = 0 } on' "$top/README.md" |
    sed -n 's/^    \(\(sudo \)\{0,1\}\(kalvex_[a-z]* \|systemctl \|journalctl \).*\)$/\1/p' |
    grep -v '^kalvex_record: ')
known=("${walk[@]#SKIP }")
if [[ "${readme[*]}" == "${known[*]}" ]]; then
    ok "${#readme[@]} commands, each walked through below"
else
    fail "README's Recording commands and this walk-through differ:"
    diff <(printf '%s\n' "${known[@]}") <(printf '%s\n' "${readme[@]}") >&2 || true
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-readme.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
unset XDG_DATA_HOME
mkdir -p "$HOME"
# README's paths on this machine: the digitizer, /tmp and the programs.
local_form() {
    sed -e "s|/tmp/kalvex-|$work/kalvex-|g" -e "s|/dev/ttyUSB0|$work/ttyUSB0|g" \
        -e "s|~/|$HOME/|g" -e "s|^kalvex_record |$build/record/kalvex_record |" \
        -e "s|^kalvex_sim |$sim |" -e "s|^kalvex_\([a-z]*\) |$build/kalvex_\1 |" <<<"$1"
}
wait_for() { # SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

echo "== ${walk[0]}"
"$sim" --link "$work/ttyUSB0" --fast --frames 6 --date 26-12-15 --time 12:00:00 \
    >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
wait_for 10 test -L "$work/ttyUSB0" || fail "the simulator made no device"
read -ra record <<<"$(local_form "${walk[0]}")"
"${record[@]}" 2>"$work/record.err" &
recorder=$!
pids+=("$recorder")
# The line README shows, with this machine's home and device.
said="kalvex_record: recording $work/ttyUSB0 into $HOME/.local/share/kalvex/archive as XX.HILL1.00"
if wait_for 10 grep -qF "$said" "$work/record.err"; then
    ok "it says where the files go: ${said#kalvex_record: }"
else
    fail "the recorder did not say '$said'"
    cat "$work/record.err" >&2
fi
day=$HOME/.local/share/kalvex/archive/2026/XX/HILL1
files=("$day"/EHZ.D/XX.HILL1.00.EHZ.D.2026.349 "$day"/EHN.D/XX.HILL1.00.EHN.D.2026.349
    "$day"/EHE.D/XX.HILL1.00.EHE.D.2026.349)
all_there() { for f in "${files[@]}"; do [[ -s $f ]] || return 1; done; }
wait_for 20 all_there || fail "no day files at $day"
sleep 1
kill -INT "$recorder"
status=0
wait "$recorder" || status=$?
((status == 0)) && ok "Ctrl-C: exit 0" || fail "Ctrl-C: exit status $status"
grep -q . "$work/record.err" && ok "a summary at the end: $(tail -n 1 "$work/record.err")"
for f in "${files[@]}"; do
    # The six frames, the first included: 600 samples at 100 a second.
    if (cd "$work" && mseed2sac "$f" 2>&1) | grep -q '600 samples'; then
        ok "mseed2sac reads 600 samples from ${f#"$day"/}"
    else
        fail "mseed2sac did not read 600 samples from $f"
        (cd "$work" && mseed2sac "$f") >&2 || true
    fi
done

echo "== ${walk[1]}"
echo "== ${walk[2]}"
# The window session below starts "the simulator" with a link of its own and
# chooses port 1 in the real window, as README says to. Here that simulator
# is the digitizer with the recorder on it, and the session's link is the
# recorder's share. A day later than the first recording, so that the replay
# below finds that day's files as they were.
cat >"$work/recorder-with-share" <<SH
#!/usr/bin/env bash
# Called as: -v --link PATH ARGS...
share=\$3
shift 3
"$sim" -v --link "$work/ttyUSB1" "\$@" &
sim_pid=\$!
until [[ -L "$work/ttyUSB1" ]]; do sleep 0.1; done
read -ra record <<<"\$(sed -e "s|/tmp/kalvex-share|\$share|" -e "s|/dev/ttyUSB0|$work/ttyUSB1|" \\
    -e "s|^kalvex_record |$build/record/kalvex_record |" <<<'${walk[1]}')"
# The session stops this script as it would a simulator: the recorder gets
# the signal, and the simulator behind it goes too.
"\${record[@]}" 2>"$work/share-record.err" &
record_pid=\$!
trap 'kill -TERM "\$record_pid" 2>/dev/null' TERM INT
status=0
while :; do
    wait "\$record_pid" && status=0 || status=\$?
    kill -0 "\$record_pid" 2>/dev/null || break
done
kill "\$sim_pid" 2>/dev/null
wait "\$sim_pid" 2>/dev/null
exit "\$status"
SH
chmod +x "$work/recorder-with-share"
monitor=$(local_form "${walk[2]}")
if "$top/tools/run_demo_session.sh" "${monitor%% *}" "$work/recorder-with-share" --frames 5 \
    --timeout 60 --hook "cp \"\$KALVEX_SIM_LOG\" $work/share-sim.log" -- --rate-code 20 \
    --date 26-12-16 >"$work/share-session.log" 2>&1; then
    ok "kalvex_spectrum opened the share, 5 frames went by"
else
    fail "kalvex_spectrum did not run on the share"
    cat "$work/share-session.log" >&2
fi
# The monitor's request at its port choice came through the share: the
# recorder itself asks twice (at its open and after its first header). The
# monitor's own second one passes only when it comes a second or more
# after its first; a digitizer that is sending takes it as nothing.
requests=$(grep -o 'received ".*"' "$work/share-sim.log" | sed 's/^received //' | tr -cd '>' | wc -c)
((requests >= 3)) && ok "the monitor's request reached the digitizer through the share ($requests requests)" ||
    fail "only $requests requests reached the digitizer"
# Frames of 918 bytes, five of them: more than a share keeps for nobody.
summary=$(grep 'stopped:' "$work/share-record.err" || true)
if [[ $summary =~ share\ [^:]*:\ sent\ ([0-9]+)\ bytes,\ dropped\ 0 ]] && ((BASH_REMATCH[1] > 4000)); then
    ok "the monitor read every byte: ${summary##*; }"
else
    fail "the share's summary is '${summary:-none}'"
    cat "$work/share-record.err" >&2
fi

echo "== ${walk[3]}"
echo "== ${walk[4]}"
# The session makes its own link for the simulator and chooses port 1 in the
# real window, as README says to.
read -ra replay <<<"$(local_form "${walk[3]}")"
replay_args=()
for ((i = 1; i < ${#replay[@]}; ++i)); do
    case ${replay[i]} in
        --link) ((++i)) ;;
        *) for f in ${replay[i]}; do replay_args+=("$f"); done ;; # the glob, as a shell does
    esac
done
monitor=$(local_form "${walk[4]}")
if "$top/tools/run_demo_session.sh" "${monitor%% *}" "$sim" --frames 3 --timeout 60 \
    --screenshot "$work/replay.png" -- "${replay_args[@]}" >"$work/session.log" 2>&1; then
    ok "kalvex_spectrum shows the replay: 3 frames after the first"
else
    fail "kalvex_spectrum did not show the replay"
    cat "$work/session.log" >&2
fi

for step in "${walk[@]}"; do
    [[ $step == SKIP* ]] && echo "skip: ${step#SKIP } (needs a running systemd; the unit is verified by deb_package)"
done
((failed == 0)) || { echo "$me: checks failed" >&2; exit 1; }
echo "$me: README's Recording section walks through"
