#!/usr/bin/env bash
# The Debian package as an operator gets it: made by cpack from the build,
# installed with apt-get, kalvex_spectrum started from /usr/bin, then purged.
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
for tool in apt-get dpkg dpkg-deb dpkg-query cpack; do
    command -v "$tool" >/dev/null || skip "no $tool here"
done
installed() { dpkg-query -W -f='${Status}' kalvex 2>/dev/null | grep -q "install ok installed"; }
# Someone's own installation is theirs: this test would purge it.
installed && skip "kalvex is already installed here; remove it to run this test"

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
    if ((ours)) && installed; then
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
for path in /usr/share/applications/example.kalvex.kalvex_spectrum.desktop \
    /usr/share/icons/hicolor/48x48/apps/kalvex.png /usr/share/man/man1/kalvex_spectrum.1.gz \
    /usr/share/doc/kalvex/copyright; do
    [[ -f $path ]] || fail "$path is not installed"
done
[[ $(dpkg-query -W -f='${Installed-Size}' kalvex) -gt 0 ]] &&
    ok "Installed-Size: $(dpkg-query -W -f='${Installed-Size}' kalvex) KiB"

echo "== apt-get purge kalvex"
if apt purge kalvex >"$work/purge.log" 2>&1; then
    ours=0
    ! installed && [[ ! -e /usr/bin/kalvex_spectrum && ! -e /usr/share/doc/kalvex ]] &&
        ok "kalvex is gone" || fail "kalvex is still installed after the purge"
else
    cat "$work/purge.log" >&2
    fail "apt-get purge kalvex failed"
fi

if ((failed)); then
    echo "$me: checks failed" >&2
    exit 1
fi
echo "$me: all checks passed"
