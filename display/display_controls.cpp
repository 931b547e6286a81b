/*
 * Turns clicks on the monitor's display controls into changes of the time graphs and of the shared
 * MonitorState. The zoom buttons run zoomedOut or zoomedIn on each graph's value range, and a
 * graph is left alone once that returns nothing. The time buttons step timeWindow by 100 between
 * 299 and 1999, and the check boxes set flags and the range divisor in the state.
 */
#include "display/display_controls.h"

#include <algorithm>

namespace kalvex {
namespace {

// From the fixed ±12, zooming out gives ±24, then ±48, and then stops because 48 is not below 42.
// Zooming in halves down to ±0.1875, the last halving allowed from ±0.375.
constexpr double kZoomOutLimit = 42.0;
constexpr double kZoomInLimit = 0.2;

// Maximum first, then minimum, as the zoom buttons write them.
void zoomEach(const TimeGraphs& graphs, std::optional<ValueRange> (*zoom)(ValueRange))
{
    for (Graph* graph : graphs) {
        if (graph == nullptr) continue;
        const auto next = zoom({graph->valueMinimum(), graph->valueMaximum()});
        if (!next) continue;
        graph->setValueMaximum(next->maximum);
        graph->setValueMinimum(next->minimum);
    }
}

}  // namespace

std::optional<ValueRange> zoomedOut(ValueRange r)
{
    // Each bound is tested on its own, so 0..10 still doubles to 0..20. zoomedIn refuses that
    // range because its minimum is not below -0.2, and a NaN bound fails either test.
    if (!(r.maximum < kZoomOutLimit && r.minimum > -kZoomOutLimit)) return std::nullopt;
    return ValueRange{2.0 * r.minimum, 2.0 * r.maximum};
}

std::optional<ValueRange> zoomedIn(ValueRange r)
{
    if (!(r.maximum > kZoomInLimit && r.minimum < -kZoomInLimit)) return std::nullopt;
    return ValueRange{r.minimum / 2.0, r.maximum / 2.0};
}

// Clamps rather than refuses: 399 gives 299, 299 stays 299, and a value below the shortest rises
// to 299.
std::int32_t shorterTimeWindow(std::int32_t timeWindow)
{
    return std::max(timeWindow - kTimeWindowStep, kShortestTimeWindow);
}

std::int32_t longerTimeWindow(std::int32_t timeWindow)
{
    return std::min(timeWindow + kTimeWindowStep, kLongestTimeWindow);
}

void autoscaleClicked(bool ticked, const TimeGraphs& graphs,
                      const std::function<void(bool enabled)>& enableZoom)
{
    if (ticked) {
        for (Graph* graph : graphs)
            if (graph != nullptr) graph->setValueAutoscale();
        enableZoom(false);
        return;
    }
    enableZoom(true);
    // Unticking sets no autoscale: each axis keeps this range until zoomed.
    for (Graph* graph : graphs) {
        if (graph == nullptr) continue;
        graph->setValueMaximum(kFixedValueLimit);
        graph->setValueMinimum(-kFixedValueLimit);
    }
}

void zoomOutClicked(const TimeGraphs& graphs)
{
    zoomEach(graphs, zoomedOut);
}

void zoomInClicked(const TimeGraphs& graphs)
{
    zoomEach(graphs, zoomedIn);
}

void timeShorterClicked(MonitorState& state)
{
    state.timeWindow = shorterTimeWindow(state.timeWindow);
}

void timeLongerClicked(MonitorState& state)
{
    state.timeWindow = longerTimeWindow(state.timeWindow);
}

void removeDcClicked(MonitorState& state, bool ticked)
{
    state.removeDc = ticked ? 1 : 0;
}

void channelClicked(MonitorState& state, int channel, bool ticked)
{
    const std::uint8_t on = ticked ? 1 : 0;
    switch (channel) {
        case 1:
            state.ch1On = on;
            break;
        case 2:
            state.ch2On = on;
            break;
        case 3:
            state.ch3On = on;
            break;
        default:
            break;
    }
}

void rangeBoxClicked(MonitorState& state, int box, bool ticked,
                     const std::function<void(int box)>& untick)
{
    // Unticking a range box leaves the divisor as it was.
    if (!ticked || box < 0 || box >= static_cast<int>(kRangeDivisors.size())) return;
    // The other boxes' handlers are called with ticked false, return at once and cannot start
    // another round. Ticking box 1 ends with divisor 10.
    for (int other = 0; other < static_cast<int>(kRangeDivisors.size()); ++other)
        if (other != box) untick(other);
    state.rangeDivisor = kRangeDivisors[static_cast<std::size_t>(box)];
}

}  // namespace kalvex
