#pragma once

#include <cstdint>
#include <span>

#include "display/strips.h"
#include "dsp/decode.h"
#include "dsp/spectrum_step.h"
#include "state/channel_set.h"
#include "state/monitor_state.h"

namespace kalvex {

// One frame's work once its block is read, in this order and without letting
// window events in: decode, the strips' fill step, the spectrum step (three
// channels, where the program has one), then the strips' scroll step, time
// axes and plots.
class FramePipeline {
public:
    FramePipeline(MonitorState& state, TimeGraphs graphs, SpectrumStep* spectrum = nullptr)
        : state_(state), graphs_(graphs), spectrum_(spectrum)
    {
    }

    void run(std::span<const std::uint8_t> block, ChannelSet set);
    const FrameVolts& volts() const { return volts_; }

private:
    MonitorState& state_;
    TimeGraphs graphs_;
    SpectrumStep* spectrum_;
    // Kept from frame to frame only so that no frame allocates; each frame
    // sizes and fills it afresh.
    FrameVolts volts_;
};

}  // namespace kalvex
