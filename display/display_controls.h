#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "display/strips.h"
#include "state/monitor_state.h"

namespace kalvex {

// Divisors of the range boxes "40V p-p", "20V p-p", "2V p-p" (Check7..Check9).
inline constexpr std::array<std::int16_t, 3> kRangeDivisors{5, 10, 100};

inline constexpr std::int32_t kShortestTimeWindow = 299;
inline constexpr std::int32_t kLongestTimeWindow = 1999;
inline constexpr std::int32_t kTimeWindowStep = 100;
// The fixed range that unticking AUTOSCALE gives every time graph.
inline constexpr double kFixedValueLimit = 12.0;

struct ValueRange {
    double minimum;
    double maximum;
    friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

// Doubled while both bounds are strictly inside +-42; otherwise no change.
std::optional<ValueRange> zoomedOut(ValueRange range);
// Halved while both bounds are strictly outside +-0.2; otherwise no change.
std::optional<ValueRange> zoomedIn(ValueRange range);
std::int32_t shorterTimeWindow(std::int32_t timeWindow);
std::int32_t longerTimeWindow(std::int32_t timeWindow);

// Check1 (AUTOSCALE). `enableZoom` enables or disables Command2 and Command3.
void autoscaleClicked(bool ticked, const TimeGraphs& graphs,
                      const std::function<void(bool enabled)>& enableZoom);
// Command2, Command3: each time graph on its own, CW1 first.
void zoomOutClicked(const TimeGraphs& graphs);
void zoomInClicked(const TimeGraphs& graphs);
// Command4, Command5.
void timeShorterClicked(MonitorState& state);
void timeLongerClicked(MonitorState& state);
// Check2 (REMOVE DC).
void removeDcClicked(MonitorState& state, bool ticked);
// Check4..Check6; channel is 1..3.
void channelClicked(MonitorState& state, int channel, bool ticked);
// Check7..Check9; box is 0..2. Ticking one unticks the other two, in box
// order, through `untick`, which runs their own handlers.
void rangeBoxClicked(MonitorState& state, int box, bool ticked,
                     const std::function<void(int box)>& untick);

}  // namespace kalvex
