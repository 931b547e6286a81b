#!/usr/bin/env bash
# Writes the seed inputs of frame_path_fuzz.cpp into fuzz/corpus/frame_path/.
# Each seed is a short script of the target's actions; the byte layout is
# described at the top of frame_path_fuzz.cpp. Findings are kept beside them
# under their own names (finding-*), not written here.
set -euo pipefail

dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/frame_path
mkdir -p "$dir"

# Actions, in the order of the target's Op.
FEED=0 FRAME=1 READ_DATA=2 RANGE_BOX=3 REMOVE_DC=4 TIME_SHORTER=5 TIME_LONGER=6
AUTOSCALE=7 ZOOM_OUT=8 ZOOM_IN=9 TIMER1=10 TIMER2=11 LOSE_PORT=12 CHOOSE_PORT=13
SHORT_READ=14 REPEAT=15
NO_SETTLE=128

# Bytes given as decimal numbers.
bytes() { for b in "$@"; do printf "\\x$(printf '%02x' "$b")"; done; }

# A well-formed frame at the first header's rate, in `chunks` pieces, its
# block the repeated pattern given.
frame() {
    local chunks=$1 second=$2
    shift 2
    bytes $FRAME $(((chunks - 1) << 3)) 12 30 "$second" 30 111 $(($# - 1)) "$@"
}
# The same with the rate code given, and the block laid out as `layout` says
# (0 as the boxes read it, 1 three channels, 2 one, 3 none).
frame_at() {
    local rate=$1 layout=$2 second=$3
    shift 3
    bytes $FRAME $((4 | layout)) "$rate" 12 30 "$second" 30 111 $(($# - 1)) "$@"
}
frames() {
    local count=$1
    shift
    for ((k = 1; k <= count; ++k)); do frame 1 "$k" "$@"; done
}

{   # Three channels at 100 a second: the range boxes, REMOVE DC and the time
    # window changed between frames, and a frame delivered in four pieces.
    bytes 7 20
    frames 3 0x10 0x80 0x40
    bytes $RANGE_BOX 0 $REMOVE_DC $TIME_SHORTER $TIME_SHORTER
    frame 4 9 0xFF 0x7F
    bytes $RANGE_BOX 2 $TIME_LONGER $TIME_LONGER $TIME_LONGER $REMOVE_DC
    frames 3 0x00 0x00 0x80
} >"$dir/three-channels-rate-100"

{   # Channel 1 alone at rate code 0 (REMOVE DC unticked by the loop), frame by frame.
    bytes 1 0
    frames 12 0x33
    bytes $REMOVE_DC
    frames 4 0x01 0x02
} >"$dir/one-channel-rate-code-0"

{   # Three channels at the highest rate, above the time window: the newest
    # samples only are appended.
    bytes 7 255
    frames 5 0x12 0x34 0x56 0x78 0x9A
    bytes $TIME_LONGER
    frames 1 0xFF
} >"$dir/three-channels-rate-code-255"

{   # 500 a second: 20 frames start the spectra.
    bytes 7 100
    frames 21 0x12 0x34 0x56 0x78 0x9A
} >"$dir/three-channels-rate-500-spectra"

{   # 95 a second: short blocks fill the histories until the 22nd frame.
    bytes 7 19
    frames 24 0x20 0x90
} >"$dir/three-channels-short-blocks"

{   # Three channels at rate code 4: 20 instants a frame, spectra from the
    # 101st; the time window at its shortest and longest on the way.
    bytes 7 4
    frames 1 0x80 0x00 0x00 0x7F 0xFF 0xFF
    for ((k = 0; k < 4; ++k)); do
        for ((r = 0; r < 6; ++r)); do bytes $REPEAT 3; done
        bytes $TIME_SHORTER
    done
    for ((k = 0; k < 17; ++k)); do bytes $TIME_LONGER; done
    for ((k = 0; k < 6; ++k)); do bytes $REPEAT 3; done
} >"$dir/three-channels-rate-code-4-long"

{   # Channels 1 and 2: a header with another rate inside sample data, raw
    # bytes between frames, and short reads of a header and of a block.
    bytes 3 40
    frames 2 0x55
    frame_at 41 1 3 0x48 0x44 0x41
    bytes $FEED 9 0x48 0x48 0x44 0x41 0 0 0 0 0 0
    frames 2 0x66
    bytes $SHORT_READ 0x0F
    frames 2 0x77
    bytes $SHORT_READ 0x20
    frames 2 0x88
} >"$dir/two-channels-false-sync"

{   # Channel 2 alone: no block is read, frames are counted all the same.
    bytes 2 20
    frames 3 0x11
    frame_at 20 1 4 0x22
} >"$dir/no-block"

{   # The device goes away and comes back on another port at another rate;
    # a port that will not open in between.
    bytes 7 20
    frames 3 0x40
    bytes $LOSE_PORT $READ_DATA
    frames 1 0x41
    bytes $CHOOSE_PORT 0x82 $CHOOSE_PORT 2
    frame_at 40 1 0 0x00
    frames 3 0x42
    bytes $CHOOSE_PORT 0
    frame_at 255 1 0 0x00
    frames 2 0x43
} >"$dir/port-lost-and-chosen-again"

{   # Autoscale off, zoom out and in, READ DATA while a block is awaited,
    # actions left pending between pieces of a frame, and the timers.
    bytes 7 20
    frames 2 0x44
    bytes $AUTOSCALE $ZOOM_OUT $ZOOM_OUT $ZOOM_OUT $ZOOM_IN $TIMER1 $TIMER2
    bytes $((FRAME | NO_SETTLE)) 24 1 2 3 30 111 1 0x9C 0xA0
    bytes $READ_DATA $((TIME_SHORTER | NO_SETTLE)) $((FEED | NO_SETTLE)) 20
    bytes 0x48 0x44 0x41 0 0 0 0 0 20 30 111 1 2 3 0 0 0 0 0 0 0
    bytes $AUTOSCALE
    frames 2 0x45
} >"$dir/zoom-and-pending-actions"

ls -l "$dir"
