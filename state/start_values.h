#pragma once

#include <cstdint>

#include "state/monitor_state.h"

namespace kalvex {

// The record's start-up values, as the window's load handler writes them
// between its control settings. The channels' switches are not among them:
// the window takes them from its check boxes, the recorder from its
// channel set.
struct StartValues {
    std::int32_t blockCount = 0;
    std::int32_t countsPerVolt = 83886;
    std::int16_t rangeDivisor = 10;
    std::int16_t removeDc = 1;
    std::int32_t timeWindow = 999;
    std::int32_t stripCount = -1;
};

inline constexpr StartValues kStartValues{};

// A record with the start-up values written, for those with no controls to
// set in between.
inline MonitorState stateAtStart()
{
    MonitorState s;
    s.blockCount = kStartValues.blockCount;
    s.countsPerVolt = kStartValues.countsPerVolt;
    s.rangeDivisor = kStartValues.rangeDivisor;
    s.removeDc = kStartValues.removeDc;
    s.timeWindow = kStartValues.timeWindow;
    s.stripCount = kStartValues.stripCount;
    return s;
}

}  // namespace kalvex
