#pragma once

#include <array>

#include "platform/graph.h"
#include "state/channel_set.h"
#include "state/frame_volts.h"
#include "state/monitor_state.h"

namespace kalvex {

// CW1..CW3; null where a test leaves a graph out.
using TimeGraphs = std::array<Graph*, 3>;

struct TimeAxis {
    int minimum;
    int maximum;
    friend bool operator==(const TimeAxis&, const TimeAxis&) = default;
};

// While filling, the window ends at the newest sample; once scrolling, it is
// [0, timeWindow].
constexpr TimeAxis timeAxisFor(std::int32_t stripCount, std::int32_t timeWindow)
{
    if (stripCount < timeWindow) return {stripCount - timeWindow, stripCount};
    return {0, timeWindow};
}

// The three steps of the strip charts, in this order within one frame (the
// spectrum step runs between the first two). Only the channels the set
// carries are written and drawn, and no step touches an entry outside
// 0..1999: a fill write past the end is dropped, and an append that would
// start below 0 keeps only the newest samples that fit.
void stripFillStep(MonitorState& state, ChannelSet set, const FrameVolts& volts);
void stripScrollStep(MonitorState& state, ChannelSet set, const FrameVolts& volts);
void stripDrawStep(const MonitorState& state, ChannelSet set, const TimeGraphs& graphs);

// All three steps, for a frame without a spectrum step.
void UpdateStrips(MonitorState& state, ChannelSet set, const FrameVolts& volts,
                  const TimeGraphs& graphs);

}  // namespace kalvex
