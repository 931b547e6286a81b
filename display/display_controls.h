#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "app/monitor_state.h"

namespace kalvex {

// Divisors of the range boxes "40V p-p", "20V p-p", "2V p-p" (Check7..Check9).
inline constexpr std::array<std::int16_t, 3> kRangeDivisors{5, 10, 100};

// Check2 (REMOVE DC).
void removeDcClicked(MonitorState& state, bool ticked);
// Check4..Check6; channel is 1..3.
void channelClicked(MonitorState& state, int channel, bool ticked);
// Check7..Check9; box is 0..2. Ticking one unticks the other two, in box
// order, through `untick`, which runs their own handlers.
void rangeBoxClicked(MonitorState& state, int box, bool ticked,
                     const std::function<void(int box)>& untick);

}  // namespace kalvex
