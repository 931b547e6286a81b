#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "state/two_char_text.h"

namespace kalvex {

inline constexpr int kStripLength = 2000;
// NaN marks an entry never written: the graph does not draw it.
using StripBuffer = std::array<double, kStripLength>;

constexpr StripBuffer emptyStrip()
{
    StripBuffer strip{};
    for (double& v : strip) v = std::numeric_limits<double>::quiet_NaN();
    return strip;
}

// The main window's whole state. Every field starts at zero (the strips
// empty); the window's load handler then sets the start-up defaults. The
// spectrum analyser of kalvex_spectrum keeps its own fields beside it
// (dsp/spectrum.h), so the other programs carry none of them.
struct MonitorState {
    std::int32_t blockCount = 0;
    std::uint8_t portOpen = 0;
    std::int32_t stripCount = 0;
    std::int32_t stripWritePos = 0;
    std::int16_t rangeDivisor = 0;
    TwoCharText hourText{' ', ' '};
    TwoCharText minuteText{' ', ' '};
    TwoCharText secondText{' ', ' '};
    TwoCharText dayText{' ', ' '};
    TwoCharText monthText{' ', ' '};
    TwoCharText yearText{' ', ' '};
    std::int16_t dateYear = 0;
    std::int16_t dateMonth = 0;
    std::int16_t dateDay = 0;
    StripBuffer strip1 = emptyStrip();
    StripBuffer strip2 = emptyStrip();
    StripBuffer strip3 = emptyStrip();
    std::int16_t removeDc = 0;
    std::int32_t timeWindow = 0;
    std::int32_t blockBytes = 0;
    std::int32_t blockValues = 0;
    std::int32_t countsPerVolt = 0;
    std::uint8_t ch1On = 0;
    std::uint8_t ch2On = 0;
    std::uint8_t ch3On = 0;
};

}  // namespace kalvex
