#!/usr/bin/env bash
# Builds the tests again with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc) into a build directory of their own, and runs them through ctest:
# every test but those that need the monitor programs or the package (the
# GUI smoke and doubled-screen runs, the command lines as typed, the install
# tree, the Debian package,
# the recorder as the service's user, README's Recording walk-through) and
# the two that only wait a minute.
# tools/test.sh runs it after the normal build's tests.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALVEX_ASAN_BUILD_DIR:-$top/build-asan}

# Set for the build too: gtest_discover_tests runs each test binary as it is
# linked. Leaks of uninstrumented libraries (Qt, fontconfig) are suppressed by
# name; ours are still reported.
export ASAN_OPTIONS=abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$top/tools/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# -O1 -g1: a fifth less build time than -O2 -g, and stack traces with lines.
# The field's SeedLink clients are those tools/setup.sh built beside the normal build.
cmake -S "$top" -B "$build" -G Ninja -DKALVEX_SANITIZE=ON -DKALVEX_BENCH=OFF \
    -DKALVEX_PEERS_DIR="${KALVEX_BUILD_DIR:-$top/build}/peers" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
nice cmake --build "$build" -j2 --target \
    kalvex_unit_tests kalvex_spectrum_tests kalvex_sim_tests kalvex_qt_tests kalvex_frame_replay \
    kalvex_port_tests kalvex_port_probe kalvex_hidpi_tests \
    kalvex_record kalvex_record_tests kalvex_record_pty_tests kalvex_record_share_tests \
    kalvex_record_replay kalvex_seedlink_tests kalvex_seedlink_replay kalvex_ring_tests \
    kalvex_seedlink_server_tests kalvex_seedlink_serve_tests kalvex_seedlink_peers_tests \
    kalvex_datalink_tests kalvex_uplink_peer_tests kalvex_uplink_end_to_end_tests \
    kalvex_record_live_tests \
    kalvex_drum kalvex_drum_tests kalvex_drum_snapshot_tests kalvex_drum_live_tests
# The monitor programs and the package are not built here (nor the drum's
# smoke test in an X server), so neither the
# package nor the recorder as the service's user is tried; the minute-long
# stall and the minute without a frame only wait, and have run in the normal
# build.
ctest --test-dir "$build" --output-on-failure \
    -E '^(gui_smoke|drum_gui_smoke|hidpi_.*|command_lines|install_tree|deb_package|service_user|readme_recording|PtyFaults\.AStallOfSeventeenBytesForAMinute|RecorderSync\.HeadersWithoutAFrameForAMinuteAreTold)$'
