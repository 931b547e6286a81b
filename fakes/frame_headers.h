#pragma once

// A digitizer's header for a given instant, as the recorder's tests and its
// fuzz target make frames.
#include <cstdint>

#include "acquisition/wire_format.h"
#include "archive/sds.h"

namespace kalvex::testing {

inline FrameHeader headerAt(std::int64_t micros, std::uint8_t rateCode)
{
    const std::int64_t s = micros / record::kMicrosPerSecond;
    const record::CivilDate d = record::civilFromDays(s / 86400);
    FrameHeader h;
    h.rateCode = rateCode;
    h.year = static_cast<std::int16_t>(d.year - 2000);
    h.month = static_cast<std::int16_t>(d.month);
    h.day = static_cast<std::int16_t>(d.day);
    h.hour = static_cast<std::uint8_t>(s % 86400 / 3600);
    h.minute = static_cast<std::uint8_t>(s % 3600 / 60);
    h.second = static_cast<std::uint8_t>(s % 60);
    return h;
}

}  // namespace kalvex::testing
