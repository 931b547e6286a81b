/*
 * Keeps the three channels' strip charts in MonitorState. The fill step writes samples forward
 * while stripCount is below timeWindow. The scroll step shifts each strip left and appends once
 * the count has reached timeWindow. The draw step sets each graph's time axis from the same two
 * counters and plots the strip. Fill and scroll each test stripCount as they begin, so scroll sees
 * the count that fill has just raised.
 */
#include "display/strips.h"

#include <algorithm>

#include "state/write_check.h"

namespace kalvex {
namespace {

// Any channel other than 1 or 2 maps to strip3.
StripBuffer& stripOf(MonitorState& state, int channel)
{
    return channel == 1 ? state.strip1 : channel == 2 ? state.strip2 : state.strip3;
}

}  // namespace

void stripFillStep(MonitorState& state, ChannelSet set, const FrameVolts& volts)
{
    if (state.stripCount >= state.timeWindow) return;
    const int n = volts.instants();
    if (n <= 0) return;
    const int carried = channelCount(set);
    // The write position is advanced before writing, so starting from 0, a frame of 10 samples
    // lands at 10..19. stripCount still rises for samples dropped past the end.
    state.stripWritePos += n;
    for (int i = 0; i < n; ++i) {
        ++state.stripCount;
        const int at = state.stripWritePos + i;
        if (at < 0 || at >= kStripLength) continue;
        for (int c = 1; c <= carried; ++c)
            stripOf(state, c)[static_cast<std::size_t>(at)] =
                volts.channel(c)[static_cast<std::size_t>(i)];
    }
}

void stripScrollStep(MonitorState& state, ChannelSet set, const FrameVolts& volts)
{
    if (state.stripCount < state.timeWindow) return;
    const int n = volts.instants();
    if (n <= 0) return;
    // With timeWindow 299 and 10 new samples, entries 10..298 move to 0..288 and the new samples
    // fill 289..298. With 400 new samples, only the last 299 are kept, at 0..298.
    const int window = std::clamp(state.timeWindow, 0, kStripLength - 1);
    const int carried = channelCount(set);
    for (int c = 1; c <= carried; ++c) {
        StripBuffer& strip = stripOf(state, c);
        const std::vector<double>& v = volts.channel(c);
        // Shift: j = 0..window-n-1 takes j+n, ascending; nothing when n >= window.
        if (n < window) {
            KALVEX_CHECK_WRITE(window <= kStripLength);
            std::copy(strip.begin() + n, strip.begin() + window, strip.begin());
        }
        // Append at window-n..window-1, the newest samples only where it would start below 0.
        const int first = std::max(0, n - window);
        KALVEX_CHECK_WRITE(first <= static_cast<int>(v.size()) && window - n + first >= 0 &&
                           window - n + static_cast<int>(v.size()) <= kStripLength);
        std::copy(v.begin() + first, v.end(), strip.begin() + (window - n + first));
    }
}

void stripDrawStep(const MonitorState& state, ChannelSet set, const TimeGraphs& graphs)
{
    const TimeAxis axis = timeAxisFor(state.stripCount, state.timeWindow);
    const int carried = channelCount(set);
    const StripBuffer* strips[] = {&state.strip1, &state.strip2, &state.strip3};
    for (int c = 0; c < carried; ++c) {
        Graph* graph = graphs[static_cast<std::size_t>(c)];
        // Only the first channelCount graphs are set. A null graph is skipped, but its strip is
        // still kept up to date.
        if (graph == nullptr) continue;
        graph->setTimeMinimum(axis.minimum);
        graph->setTimeMaximum(axis.maximum);
        graph->plot(*strips[c]);
    }
}

void UpdateStrips(MonitorState& state, ChannelSet set, const FrameVolts& volts,
                  const TimeGraphs& graphs)
{
    stripFillStep(state, set, volts);
    stripScrollStep(state, set, volts);
    stripDrawStep(state, set, graphs);
}

}  // namespace kalvex
