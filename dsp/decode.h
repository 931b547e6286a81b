#pragma once

#include <cstdint>
#include <span>

#include "state/channel_set.h"
#include "state/frame_volts.h"
#include "state/monitor_state.h"

namespace kalvex {

// The unsigned number whose most significant byte is kipseles[0], summed in
// double precision. Reads no byte past the span, whatever theseis says.
double ByteToLong(std::span<const std::uint8_t> kipseles, std::int16_t theseis);

// Scales each 3-byte code of the block to volts by the input range, minus the
// fixed 10 V offset, then subtracts each channel's block mean when DC removal
// is on. A block shorter than the set's n instants (never read so) leaves the
// missing instants at 0 rather than reading past its end.
void DecodeBlock(const MonitorState& state, std::span<const std::uint8_t> block, ChannelSet set,
                 FrameVolts& volts);

}  // namespace kalvex
