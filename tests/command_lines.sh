#!/usr/bin/env bash
# The programs' command lines as an operator types them, before any window or
# line exists: the monitors without a display (as over ssh), their refusal of
# an unknown option, the simulator's --version and ranges, and the demo's
# refusals. Each row: the status, what stderr and stdout must say, what they
# must not, then the command.
set -uo pipefail

me=${0##*/}
if [[ $# -ne 2 ]]; then
    echo "Usage: $me SOURCE_DIR BUILD_DIR" >&2
    exit 2
fi
top=$1
build=$2

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
ok() { echo "ok:   $*"; }

# As over ssh without X forwarding: nothing names a display.
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE)

# expect STATUS 'MUST|...' 'NEVER|...' COMMAND...; '' for no such text.
expect() {
    local status=$1 musts=$2 nevers=$3
    shift 3
    local out got text
    # Every command ends by itself; the timeout only stops a hung one.
    out=$(timeout 60 "$@" 2>&1)
    got=$?
    local row="$* -> $got"
    [[ $got == "$status" ]] || { fail "$row, not $status: $out"; return; }
    local IFS='|'
    for text in $musts; do
        [[ $out == *"$text"* ]] || { fail "$row: no '$text' in: $out"; return; }
    done
    for text in $nevers; do
        [[ $out != *"$text"* ]] || { fail "$row: '$text' in: $out"; return; }
    done
    ok "$row"
}

qt_abort='Reinstalling|qt.qpa|Aborted'
for program in kalvex_spectrum kalvex_mini kalvex_wide; do
    p=$build/$program
    echo "== $program"
    expect 1 "$program needs a display|ssh -X|kalvex_record" "$qt_abort|Unknown" \
        "${nodisplay[@]}" "$p"
    expect 1 "$program needs a display|DISPLAY=:65000 could not be opened" "$qt_abort" \
        "${nodisplay[@]}" DISPLAY=:65000 "$p" /dev/ttyUSB0
    # The line is checked first, with or without a display.
    expect 1 "bogus|Usage: $program|--help" "$qt_abort|needs a display" "${nodisplay[@]}" "$p" --bogus
    expect 1 "bogus|Usage: $program" "$qt_abort|needs a display" \
        env QT_QPA_PLATFORM=offscreen "$p" /dev/ttyUSB0 --bogus
    # Qt's own options are no error, and take their values.
    expect 1 "bogus" "$qt_abort|platform|offscreen" \
        "${nodisplay[@]}" "$p" -platform offscreen --style Fusion -reverse --bogus
    expect 1 "Missing value|-platform" "$qt_abort" "${nodisplay[@]}" "$p" -platform
    expect 0 "$program 0." "$qt_abort" "${nodisplay[@]}" "$p" --version
    expect 0 "Usage:|DEVICE" "$qt_abort|platformName" "${nodisplay[@]}" "$p" --help
    expect 0 "platformName|qwindowgeometry|DEVICE" "$qt_abort" "${nodisplay[@]}" "$p" --help-all
done

echo "== kalvex_sim"
sim=$build/tools/kalvex_sim
expect 0 "kalvex_sim 0." "" "$sim" --version
expect 2 "--rate-code|300|0..255|--help" "" "$sim" --rate-code 300
expect 2 "--rate-change|0..255" "" "$sim" --rate-change 2:300

echo "== tools/demo.sh"
# Refused before anything is set up or built.
demo=$top/tools/demo.sh
export KALVEX_BUILD_DIR=$build
expect 2 "--screenshot needs a file|Usage: demo.sh" "" "$demo" --screenshot
expect 2 "--screenshot needs a file|Usage: demo.sh" "" "$demo" --screenshot --frames 3
expect 2 "--frames needs --screenshot|Usage: demo.sh" "" "$demo" --frames 3
expect 2 "--frames needs a number|Usage: demo.sh" "" "$demo" --screenshot x.png --frames
expect 2 "--frames needs a number|Usage: demo.sh" "" "$demo" --screenshot x.png --frames many
expect 2 "--shot|Usage: demo.sh" "" "$demo" --shot x.png
expect 0 "Usage: demo.sh|--screenshot FILE" "" "$demo" --help

exit $failed
