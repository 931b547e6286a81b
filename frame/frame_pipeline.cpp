/*
 * Carries one read block through the per-frame steps, which share state_ and volts_; a frame
 * without a block changes nothing.
 */
#include "frame/frame_pipeline.h"

namespace kalvex {

void FramePipeline::run(std::span<const std::uint8_t> block, ChannelSet set)
{
    if (set == ChannelSet::NoBlock) return;
    DecodeBlock(state_, block, set, volts_);
    stripFillStep(state_, set, volts_);
    // Reads the volts DecodeBlock just wrote.
    if (spectrum_ != nullptr && set == ChannelSet::Ch1Ch2Ch3) spectrum_->UpdateSpectra(volts_);
    stripScrollStep(state_, set, volts_);
    stripDrawStep(state_, set, graphs_);
}

}  // namespace kalvex
