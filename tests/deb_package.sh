#!/usr/bin/env bash
# The Debian package as an operator gets it: made by cpack from the build,
# installed with apt-get, kalvex_spectrum started from /usr/bin, the recorder's
# service unit checked by systemd's own tools, then removed and purged, with
# the options file kept and dropped as a conffile is.
# Needs root and apt; without them it reports itself skipped (status 77).
set -euo pipefail

me=${0##*/}
if [[ $# -ne 1 ]]; then
    echo "Usage: $me BUILD_DIR" >&2
    exit 2
fi
build=$1
skip=77

skip() {
    echo "$me: skipped: $*"
    exit "$skip"
}
[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
for tool in apt-get dpkg dpkg-deb dpkg-query cpack systemd-analyze systemctl; do
    command -v "$tool" >/dev/null || skip "no $tool here"
done
status() { dpkg-query -W -f='${Status}' kalvex 2>/dev/null || true; }
installed() { [[ $(status) == "install ok installed" ]]; }
# Known to dpkg: installed, or its configuration left after a remove.
known() { [[ -n $(status) && $(status) != *not-installed ]]; }
# Someone's own installation, or their kept options, are theirs: this test
# would purge them.
known && skip "kalvex is known to dpkg here ($(status)); purge it to run this test"

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
ok() { echo "ok:   $*"; }

# Readable by apt's unprivileged download user, which reads local packages too.
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-deb.XXXXXX")
chmod 755 "$work"
ours=0
apt() {
    # Another apt or dpkg may hold the lock for a while on a shared machine.
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 -y -q "$@"
}
cleanup() {
    local rc=$?
    if ((ours)) && known; then
        apt purge kalvex >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; rc=1; }
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

echo "== cpack -G DEB"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/kalvex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { fail "no single kalvex_*.deb from cpack"; exit 1; }
deb=${debs[0]}
ok "${deb##*/}, $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kalvex ]] && ok "Package: kalvex" || fail "Package: $(field Package)"
depends=$(field Depends)
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
# From dpkg-shlibdeps: the libraries the programs link, with versions.
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 \
    libqcustomplot2.1-qt6 libfftw3-double3 libmseed2 fonts-liberation; do
    grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
ok "Depends: $depends"
description=$(field Description)
(($(wc -l <<<"$description") > 3)) && ok "a summary and a long description" ||
    fail "Description is too short: $description"
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[[ $owners == root/root ]] && ok "every file belongs to root/root" || fail "file owners: $owners"

echo "== apt-get install ./${deb##*/}"
ours=1
if ! apt install "$deb" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    exit 1
fi
installed && ok "kalvex is installed" || fail "dpkg does not list kalvex as installed"

out=$(/usr/bin/kalvex_spectrum --version 2>&1) && [[ $out == "kalvex_spectrum $(field Version)" ]] &&
    ok "/usr/bin/kalvex_spectrum --version: $out" ||
    fail "/usr/bin/kalvex_spectrum --version: $out"
file /usr/bin/kalvex_spectrum | grep -q ", stripped" && ok "the programs are stripped" ||
    fail "not stripped: $(file /usr/bin/kalvex_spectrum)"
/usr/bin/kalvex_sim --help >/dev/null && ok "/usr/bin/kalvex_sim --help" || fail "/usr/bin/kalvex_sim --help failed"
# The drum links what the monitors do not (libmseed, QCustomPlot with the
# widgets): it must start from the package's Depends alone.
out=$(/usr/bin/kalvex_drum --version 2>&1) && [[ $out == "kalvex_drum $(field Version)" ]] &&
    ok "/usr/bin/kalvex_drum --version: $out" || fail "/usr/bin/kalvex_drum --version: $out"
for path in /usr/share/applications/example.kalvex.kalvex_spectrum.desktop \
    /usr/share/applications/example.kalvex.kalvex_drum.desktop \
    /usr/share/icons/hicolor/48x48/apps/kalvex.png /usr/share/icons/hicolor/48x48/apps/kalvex-drum.png \
    /usr/share/man/man1/kalvex_spectrum.1.gz /usr/share/man/man1/kalvex_drum.1.gz \
    /usr/share/doc/kalvex/copyright; do
    [[ -f $path ]] || fail "$path is not installed"
done
[[ $(dpkg-query -W -f='${Installed-Size}' kalvex) -gt 0 ]] &&
    ok "Installed-Size: $(dpkg-query -W -f='${Installed-Size}' kalvex) KiB"

echo "== the recorder's service"
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
unit=${unitdir:-/lib/systemd/system}/kalvex-record@.service
defaults=/etc/default/kalvex-record
instance=kalvex-record@ttyUSB0.service
[[ -f $unit ]] && ok "$unit" || fail "$unit is not installed"
dpkg-query -W -f='${Conffiles}\n' kalvex | grep -q "^ $defaults " && ok "$defaults is a conffile" ||
    fail "$defaults is not among the conffiles: $(dpkg-query -W -f='${Conffiles}' kalvex)"
# verify loads the unit as systemd would and wants its program and its
# manual page (through man) to be there.
for what in "$unit" "$instance"; do
    if out=$(systemd-analyze verify "$what" 2>&1) && [[ -z $out ]]; then
        ok "systemd-analyze verify $what"
    else
        fail "systemd-analyze verify $what: $out"
    fi
done
grep -q "^ExecStart=/usr/bin/kalvex_record " "$unit" && ok "the unit starts /usr/bin/kalvex_record" ||
    fail "the unit starts $(sed -n 's/^ExecStart=//p' "$unit")"
# Exposure on systemd's scale of 0 to 10, times ten; and the settings an
# operator relies on, by systemd's own reading of the unit.
security=$(systemd-analyze security --offline=yes --threshold=20 "$instance" 2>&1) &&
    ok "systemd-analyze security: ${security##*$'\n'}" ||
    fail "systemd-analyze security above 2.0: $security"
grep -qx "IPAddressAllow=localhost" "$unit" && grep -qx "IPAddressDeny=any" "$unit" &&
    ok "the unit reaches loopback only" || fail "the unit's addresses: $(grep '^IPAddress' "$unit")"
json=$(systemd-analyze security --offline=yes --json=short "$instance" 2>/dev/null || true)
settings=('User=/DynamicUser=' 'NoNewPrivileges=' 'ProtectSystem=' 'ProtectHome=' 'PrivateTmp='
    'CapabilityBoundingSet=~CAP_SYS_ADMIN'
    'CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)' 'CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)'
    'RestrictAddressFamilies=~AF_NETLINK'
    'SystemCallFilter=~@mount' 'SystemCallFilter=~@resources' 'MemoryDenyWriteExecute='
    'RestrictSUIDSGID=' 'ProtectKernelTunables=' 'ProtectControlGroups=')
missing=()
for setting in "${settings[@]}"; do
    grep -qF "\"set\":true,\"name\":\"$setting\"" <<<"$json" || missing+=("$setting")
done
((${#missing[@]} == 0)) && ok "systemd reads the unit as unprivileged and sandboxed" ||
    fail "not in force by systemd's reading: ${missing[*]}"

# The operator's options outlive a reinstall: dpkg keeps a changed conffile.
changed='KALVEX_RECORD_OPTIONS="--station EDIT1"'
echo "$changed" >>"$defaults"
if apt install --reinstall "$deb" >"$work/reinstall.log" 2>&1; then
    grep -qxF "$changed" "$defaults" && ok "a changed $defaults is kept on reinstall" ||
        fail "the reinstall replaced the changed $defaults"
else
    cat "$work/reinstall.log" >&2
    fail "apt-get install --reinstall failed"
fi
# As the README's command does, without a running systemd to start it.
wants=/etc/systemd/system/multi-user.target.wants/$instance
systemctl enable "$instance" >"$work/enable.log" 2>&1 && [[ -L $wants ]] &&
    ok "systemctl enable $instance: $wants" || fail "systemctl enable $instance: $(cat "$work/enable.log")"

echo "== apt-get remove kalvex"
if apt remove kalvex >"$work/remove.log" 2>&1; then
    [[ $(status) == "deinstall ok config-files" ]] && ok "removed, its configuration kept" ||
        fail "after remove dpkg says: $(status)"
    [[ ! -e /usr/bin/kalvex_record && ! -e $unit ]] && ok "the recorder and its unit are gone" ||
        fail "left after remove: $(ls -d /usr/bin/kalvex_record "$unit" 2>/dev/null)"
    grep -qxF "$changed" "$defaults" 2>/dev/null && ok "$defaults is kept" ||
        fail "$defaults is gone after remove"
else
    cat "$work/remove.log" >&2
    fail "apt-get remove kalvex failed"
fi

echo "== apt-get purge kalvex"
if apt purge kalvex >"$work/purge.log" 2>&1; then
    ours=0
    ! known && [[ ! -e /usr/bin/kalvex_spectrum && ! -e /usr/share/doc/kalvex ]] &&
        ok "kalvex is gone" || fail "kalvex is still known to dpkg after the purge: $(status)"
    [[ ! -e $defaults ]] && ok "$defaults is gone" || fail "$defaults is left after the purge"
    [[ ! -L $wants ]] && ok "the enabled instance is gone" || fail "$wants is left after the purge"
else
    cat "$work/purge.log" >&2
    fail "apt-get purge kalvex failed"
fi

if ((failed)); then
    echo "$me: checks failed" >&2
    exit 1
fi
echo "$me: all checks passed"
