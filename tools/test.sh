#!/usr/bin/env bash
# Sets everything up, builds, and runs every test through ctest; then the
# tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (all but those tools/test_sanitized.sh names).
# Exits non-zero as soon as a test fails, or when a program or X server that
# the tests started is still running after them.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Ours: the project's programs and the X servers the tests start, from this
# checkout (named by its path, or run in it), not another's on the machine.
ours() {
    local pid
    for pid in $(pgrep -f '(^|/)(kalvex_[a-z_]+|Xvfb)( |$)' || true); do
        if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$top/" ||
            [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$top"* ]]; then
            echo "$pid"
        fi
    done | sort
}
before=$(ours)

"$top/tools/setup.sh"
ctest --test-dir "${KALVEX_BUILD_DIR:-$top/build}" --output-on-failure
"$top/tools/test_sanitized.sh"

# Every test stops what it starts, also when it passes.
sleep 1
left=$(comm -13 <(echo "$before") <(ours))
if [[ -n $left ]]; then
    echo "FAIL: the tests left these running:" >&2
    for pid in $left; do ps -o pid=,args= -p "$pid" >&2 || true; done
    exit 1
fi
echo "no process of the tests is left"
