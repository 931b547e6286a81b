#!/usr/bin/env bash
# The recorder as its service runs it, as far as a machine without systemd
# allows: a user of its own with the group dialout and nothing else, records
# a simulator whose terminal is a dialout device into a folder it owns, and
# is refused a folder it does not own (with a status the unit tries again)
# and a device outside dialout. Its system calls, traced meanwhile, must all
# pass the unit's own filter, the memory rule and the address families the
# unit allows; and systemd's reading of the unit must let a USB adapter that
# comes back as another node be opened again.
# Needs root (to become another user) and setpriv, strace, systemd-analyze;
# without them it reports itself skipped (status 77).
set -euo pipefail
export LC_ALL=C

me=${0##*/}
if [[ $# -ne 3 ]]; then
    echo "Usage: $me KALVEX_RECORD KALVEX_SIM UNIT_FILE" >&2
    exit 2
fi
record=$(realpath "$1")
sim=$2
unit=$3

skip() {
    echo "$me: skipped: $*"
    exit 77
}
[[ $(id -u) -eq 0 ]] || skip "becoming another user needs root"
for tool in setpriv strace systemd-analyze getent; do
    command -v "$tool" >/dev/null || skip "no $tool here"
done
dialout=$(getent group dialout | cut -d: -f3) || skip "no group dialout here"

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
ok() { echo "ok:   $*"; }

# A user id nobody has, from the range systemd gives dynamic users; its own
# group id, as a dynamic user has.
uid=
for candidate in $(seq 61184 65519); do
    if ! getent passwd "$candidate" >/dev/null && ! getent group "$candidate" >/dev/null; then
        uid=$candidate
        break
    fi
done
[[ -n $uid ]] || skip "no free user id"

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-service.XXXXXX")
chmod 755 "$work"
sim_pid=
cleanup() {
    local rc=$?
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

become=(setpriv --reuid="$uid" --regid="$uid" --groups="$dialout" --no-new-privs
    --inh-caps=-all --bounding-set=-all --)

# The StateDirectory: the service's user owns it; the rest is root's.
mkdir "$work/state" "$work/other"
chown "$uid:$uid" "$work/state"

coproc SIM { exec "$sim" --fast --frames 300 --rate-code 20; }
sim_pid=$SIM_PID
read -r -t 20 device <&"${SIM[0]}" || { fail "the simulator printed no device"; exit 1; }
# As udev makes a serial adapter's node.
chgrp dialout "$device"
chmod 0660 "$device"
ok "simulator on $device, root:dialout 0660"

share=()
if "$record" --help | grep -q -- '--share'; then
    share=(--share "$work/state/share")
fi

echo "== as uid $uid in dialout only: the device into its own folder"
archive=$work/state/archive
strace -f -qq -o "$work/trace" -- "${become[@]}" \
    "$record" --archive "$archive" --flush-seconds 1 "${share[@]}" "$device" \
    >"$work/record.out" 2>"$work/record.err" &
rec_pid=$!
# The simulator sends 300 frames as fast as they are read; the first records
# show the device opened and the folder written.
records=0
for _ in $(seq 600); do
    records=$(find "$archive" -type f -size +0 2>/dev/null | wc -l || true)
    ((records >= 3)) && break
    kill -0 "$rec_pid" 2>/dev/null || break
    sleep 0.1
done
# The recorder is strace's child; strace ends with its status.
child=$(cat "/proc/$rec_pid/task/$rec_pid/children" 2>/dev/null || true)
[[ -z $child ]] || kill -TERM "$child" 2>/dev/null || true
status=0
wait "$rec_pid" || status=$?
if ((records >= 3 && status == 0)); then
    ok "recorded $records day files, stopped by SIGTERM with status 0"
else
    fail "recording as uid $uid: $records day files, status $status: $(cat "$work/record.err")"
fi
owners=$(find "$archive" -printf '%U\n' 2>/dev/null | sort -u)
[[ $owners == "$uid" ]] && ok "everything in the archive belongs to uid $uid" ||
    fail "archive owners: $owners"
if ((${#share[@]})); then
    grep -q "sharing the line at $work/state/share" "$work/record.err" &&
        ! grep -q "open to this user only" "$work/record.err" &&
        ok "the share was made and given the device's group" ||
        fail "the share: $(cat "$work/record.err")"
else
    echo "note: this recorder has no --share; the share is not traced"
fi

echo "== refused what the service may not have"
# The statuses a new start cannot mend; any other failure is tried again.
prevented=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
status=0
"${become[@]}" "$record" --archive "$work/other/archive" "$device" >/dev/null 2>"$work/refused.err" ||
    status=$?
((status == 1)) && ! grep -qw "$status" <<<"$prevented" && grep -q "cannot be written" "$work/refused.err" &&
    ok "a folder it does not own: status 1, tried again by the unit; $(head -n 1 "$work/refused.err")" ||
    fail "a folder it does not own: status $status (the unit gives up on $prevented): $(cat "$work/refused.err")"
status=0
"${become[@]}" "$record" --archive "$work/state/archive3" --station 'a/b' "$device" >/dev/null 2>&1 ||
    status=$?
grep -qw "$status" <<<"$prevented" && ok "bad options: status $status, not tried again" ||
    fail "bad options: status $status, the unit gives up on $prevented only"
[[ ! -e $work/other/archive ]] || fail "it made $work/other/archive"

# A terminal of the usual kind: its owner's, group tty, not dialout.
chgrp tty "$device"
chmod 0620 "$device"
status=0
"${become[@]}" "$record" --archive "$work/state/archive2" "$device" >/dev/null 2>"$work/device.err" ||
    status=$?
((status == 1)) && grep -qi "permission" "$work/device.err" &&
    ok "a device outside dialout: status 1, $(grep -i -m 1 permission "$work/device.err")" ||
    fail "a device outside dialout: status $status: $(cat "$work/device.err")"

echo "== the traced calls against the unit's sandbox"
# The recorder's own calls: each process from its exec of the recorder on,
# and the threads it starts.
# setpriv becomes the recorder in its own process and starts no other, so
# every other process in the trace is one of the recorder's threads.
calls=$(awk -v prog="$record" '
    NR == 1 { first = $1 }
    $1 == first && !exec { if ($2 ~ /^execve\(/ && index($0, "\"" prog "\"") && / = 0$/) exec = 1; next }
    { print }' "$work/trace")
[[ -n $calls ]] || fail "no traced calls of $record"
names=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p; s/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' \
    <<<"$calls" | sort -u)

# The filter as systemd reads the unit: the first list is the one allowed,
# a later ~list takes from it, a later plain list gives back.
expand() {
    local item nested
    for item in "$@"; do
        if [[ $item == @* ]]; then
            systemd-analyze syscall-filter "$item" | sed -nE 's/^ +([a-z0-9_]+)$/\1/p'
            mapfile -t nested < <(systemd-analyze syscall-filter "$item" | sed -nE 's/^ +(@[a-z-]+)$/\1/p')
            ((${#nested[@]} == 0)) || expand "${nested[@]}"
        else
            echo "$item"
        fi
    done
}
allowed=()
first=1
while read -r value; do
    if [[ $value == ~* ]]; then
        ((first == 0)) || { fail "the unit's filter starts with a deny list"; break; }
        read -ra items <<<"${value#\~}"
        mapfile -t gone < <(expand "${items[@]}" | sort -u)
        mapfile -t allowed < <(comm -23 <(printf '%s\n' "${allowed[@]}" | sort -u) \
            <(printf '%s\n' "${gone[@]}"))
    else
        read -ra items <<<"$value"
        mapfile -t allowed < <({ printf '%s\n' "${allowed[@]}"; expand "${items[@]}"; } |
            sed '/^$/d' | sort -u)
    fi
    first=0
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
((${#allowed[@]} > 100)) || fail "the unit allows only ${#allowed[@]} calls; its filter was not read"
outside=$(comm -23 <(sort -u <<<"$names") <(printf '%s\n' "${allowed[@]}"))
[[ -z $outside ]] && ok "all $(wc -l <<<"$names") calls the recorder made pass the unit's filter" ||
    fail "calls the unit's filter stops: $(tr '\n' ' ' <<<"$outside")"

grep -q '^MemoryDenyWriteExecute=yes' "$unit" &&
    wx=$(grep -E '(mmap|mprotect|pkey_mprotect)\(' <<<"$calls" |
        grep -E 'mprotect\(.*PROT_EXEC|mmap\(.*(PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE)' || true) &&
    { [[ -z $wx ]] && ok "no memory both writable and executable, none made executable" ||
        fail "memory the unit forbids: $wx"; }

families=$(sed -nE 's/.*socket\((AF_[A-Z0-9]+).*/\1/p' <<<"$calls" | sort -u)
permitted=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in $families; do
    grep -qw "$family" <<<"$permitted" || fail "a socket of $family, the unit permits $permitted"
done
ok "sockets: ${families:-none} (the unit permits $permitted)"

echo "== the unit's devices as systemd reads them"
# DeviceAllow=/dev/%I is one device number, fixed at the start: an adapter
# back as ttyUSB1 (its by-id link following it) is reached by its class.
sed "s|@KALVEX_UNIT_BINDIR@|${record%/*}|" "$unit" >"$work/kalvex-record@.service"
acl=$(systemd-analyze security --offline=yes "$work/kalvex-record@ttyUSB0.service" 2>&1 |
    sed -nE 's/.*device ACL with some special devices: *(.*[^ ]) +[0-9.]+ *$/\1/p')
for class in char-ttyUSB:rw char-ttyACM:rw /dev/ttyUSB0:rw char-pts:rw; do
    grep -qwF -- "$class" <<<"$acl" || fail "the device ACL lacks $class: $acl"
done
[[ -n $acl ]] && ok "device ACL: $acl"

if ((failed)); then
    echo "$me: checks failed" >&2
    exit 1
fi
echo "$me: all checks passed"
