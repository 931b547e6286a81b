#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR, then what a desktop and its
# tools read there: the programs, the menu entries, the icons, the AppStream
# file, the manual pages, the copyright, and the recorder's service unit and
# options file. Nothing more may be installed.
set -euo pipefail

me=${0##*/}
if [[ $# -ne 1 ]]; then
    echo "Usage: $me BUILD_DIR" >&2
    exit 2
fi
build=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
ok() { echo "ok:   $*"; }

programs=(kalvex_spectrum kalvex_mini kalvex_wide kalvex_drum)
tools=(kalvex_sim kalvex_record)
sizes=(16 22 24 32 48 64 128 256 512)
icons=(kalvex kalvex-drum)
# What each manual page's synopsis names as the operand.
declare -A operand=([kalvex_drum]=NET.STA.LOC.CHAN [kalvex_sim]=)
doc=usr/share/doc/kalvex
metainfo=usr/share/metainfo/example.kalvex.monitor.metainfo.xml
unitdir=$(sed -n 's/^KALVEX_SYSTEMD_UNIT_DIR:PATH=//p' "$build/CMakeCache.txt")
unit=${unitdir#/}/kalvex-record@.service
defaults=etc/default/kalvex-record

echo "== cmake --install $build --prefix /usr (DESTDIR=$root)"
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" ||
    { cat "$work/install.log" >&2; exit 1; }

echo "== every file installed, and no other"
expected=()
for p in "${programs[@]}" "${tools[@]}"; do
    expected+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz")
done
for p in "${programs[@]}"; do expected+=("usr/share/applications/example.kalvex.$p.desktop"); done
for s in "${sizes[@]}"; do
    for i in "${icons[@]}"; do expected+=("usr/share/icons/hicolor/${s}x$s/apps/$i.png"); done
done
expected+=("$metainfo" "$doc/copyright" "$doc/changelog.gz" "$unit" "$defaults")
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -printf '%P\n' | sort) \
    >"$work/files.diff" && ok "the ${#expected[@]} expected files" ||
    fail "installed files differ from the expected (< expected, > installed):
$(cat "$work/files.diff")"

echo "== programs"
version=
for p in "${programs[@]}"; do
    out=$("$root/usr/bin/$p" --version 2>&1) || { fail "$p --version failed: $out"; continue; }
    [[ $out =~ ^$p\ ([0-9][0-9.]*)$ ]] || { fail "$p --version says '$out'"; continue; }
    version=${BASH_REMATCH[1]}
    ok "$out"
done
"$root/usr/bin/kalvex_sim" --help >/dev/null && ok "kalvex_sim --help" || fail "kalvex_sim --help failed"
out=$("$root/usr/bin/kalvex_record" --version 2>&1) && [[ $out == "kalvex_record $version" ]] &&
    ok "$out" || fail "kalvex_record --version says '$out'"
# The recorder runs where no display is: it must not load the widgets.
if ldd "$root/usr/bin/kalvex_record" | grep -qE 'libQt6(Widgets|Gui)'; then
    fail "kalvex_record links Qt Widgets or Gui"
else
    ok "kalvex_record links no Qt Widgets or Gui"
fi

echo "== the recorder's service"
# The unit's command line with the options file's options, as systemd would
# make it for one device: the recorder must take it (--version ends it
# there, after every option is checked).
exec_start=$(sed -n 's/^ExecStart=//p' "$root/$unit")
[[ $exec_start == /usr/bin/kalvex_record\ * ]] && ok "the unit starts /usr/bin/kalvex_record" ||
    fail "the unit starts '$exec_start', not the installed /usr/bin/kalvex_record"
options=$(set -a && . "$root/$defaults" && echo "$KALVEX_RECORD_OPTIONS")
command=${exec_start//%S/$work/state}
command=${command//\$KALVEX_RECORD_OPTIONS/$options}
command=${command//%I/ttyUSB0}
read -ra words <<<"$command"
words[0]=$root${words[0]}
if out=$("${words[@]}" --version 2>&1) && [[ $out == kalvex_record\ * ]]; then
    ok "the recorder takes the unit's command with the options file's: ${command#/usr/bin/}"
else
    fail "the recorder refuses '$command': $out"
fi

echo "== desktop entries"
for p in "${programs[@]}"; do
    entry=$root/usr/share/applications/example.kalvex.$p.desktop
    [[ -f $entry ]] || continue
    if out=$(desktop-file-validate "$entry" 2>&1) && [[ -z $out ]]; then
        ok "desktop-file-validate ${entry##*/}"
    else
        fail "desktop-file-validate ${entry##*/}: $out"
    fi
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    [[ -x $root/usr/bin/${exec_line%% *} ]] && ok "${entry##*/} starts an installed program: $exec_line" ||
        fail "${entry##*/}: Exec=$exec_line is not an installed program"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -f $root/usr/share/icons/hicolor/48x48/apps/$icon.png ]] &&
        ok "${entry##*/}: icon '$icon' is in the hicolor theme" ||
        fail "${entry##*/}: icon '$icon' is not in the hicolor theme"
done

echo "== icons"
for s in "${sizes[@]}"; do
    for i in "${icons[@]}"; do
        png=$root/usr/share/icons/hicolor/${s}x$s/apps/$i.png
        [[ -f $png ]] || continue
        # Square at its size; the corner is clear and the middle holds the drawing.
        got=$(identify -format '%m %wx%h' "$png")
        corner=$(convert "$png" -format '%[fx:int(255*p{0,0}.a)]' info:)
        middle=$(convert "$png" -format '%[fx:int(255*p{w/2,h/2}.a)]' info:)
        colours=$(convert "$png" -format '%k' info:)
        if [[ $got == "PNG ${s}x$s" && $corner -eq 0 && $middle -eq 255 && $colours -gt 8 ]]; then
            ok "$i ${s}x$s: $got, $colours colours"
        else
            fail "$i ${s}x$s: '$got', corner alpha $corner, middle alpha $middle, $colours colours"
        fi
    done
done
# A menu tells the drum from the monitors by its icon.
apps=$root/usr/share/icons/hicolor/48x48/apps
if [[ -f $apps/kalvex.png && -f $apps/kalvex-drum.png ]]; then
    differ=$(compare -metric AE "$apps/kalvex.png" "$apps/kalvex-drum.png" null: 2>&1 || true)
    ((${differ%% *} > 48 * 48 / 4)) && ok "the drum's icon is a picture of its own ($differ pixels differ)" ||
        fail "the drum's icon is the monitors' ($differ pixels differ)"
fi

echo "== AppStream"
if out=$(appstreamcli validate --no-net "$root/$metainfo" 2>&1); then
    ok "appstreamcli validate --no-net: ${out##*$'\n'}"
else
    fail "appstreamcli validate --no-net: $out"
fi
for p in "${programs[@]}"; do
    grep -q "<launchable type=\"desktop-id\">example.kalvex.$p.desktop</launchable>" "$root/$metainfo" &&
        ok "launchable example.kalvex.$p.desktop" || fail "no launchable for $p"
done
for p in "${programs[@]}" "${tools[@]}"; do
    grep -q "<binary>$p</binary>" "$root/$metainfo" || fail "$p is not among the binaries it provides"
done
# The newest release is the version the programs report.
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$root/$metainfo" | head -n 1)
[[ -n $version && $release == "$version" ]] && ok "newest release $release" ||
    fail "newest release is '$release', the programs say '$version'"

changelog=$(zcat "$root/$doc/changelog.gz" | sed -n '1s/^kalvex (\([^)]*\)).*/\1/p')
[[ -n $version && $changelog == "$version" ]] && ok "newest changelog entry $changelog" ||
    fail "newest changelog entry is '$changelog', the programs say '$version'"

echo "== manual pages"
# Rendered as man would, warnings on; each option that --help lists is on the page.
for p in "${programs[@]}" "${tools[@]}"; do
    page=$root/usr/share/man/man1/$p.1.gz
    [[ -f $page ]] || continue
    warnings=$(zcat "$page" | groff -man -Tascii -ww -z 2>&1)
    [[ -z $warnings ]] || fail "$p.1: groff warns: $warnings"
    text=$(zcat "$page" | groff -man -Tascii -P-cbou 2>/dev/null)
    grep -q "^NAME" <<<"$text" && grep -qE "^ +$p - " <<<"$text" || fail "$p.1 has no NAME line for $p"
    [[ $p == kalvex_sim ]] || grep -q "kalvex $version" <<<"$text" || fail "$p.1 is not for version $version"
    missing=()
    while read -r option; do
        grep -qe "$option" <<<"$text" || missing+=("$option")
    done < <("$root/usr/bin/$p" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)
    want=${operand[$p]-DEVICE}
    [[ -z $want ]] || grep -qF "$want" <<<"$text" || missing+=("$want")
    ((${#missing[@]} == 0)) && ok "$p.1 renders cleanly and covers its --help" ||
        fail "$p.1 lacks what --help lists: ${missing[*]}"
done

echo "== copyright"
copyright=$root/$doc/copyright
if grep -q "GPL-3.0-or-later" "$copyright" && grep -q "either version 3 of the License, or" "$copyright" &&
    grep -q "/usr/share/common-licenses/GPL-3" "$copyright"; then
    ok "$doc/copyright: GPL-3.0-or-later"
else
    fail "$doc/copyright does not state GPL-3.0-or-later"
fi

if ((failed)); then
    echo "$me: checks failed" >&2
    exit 1
fi
echo "$me: all checks passed"
