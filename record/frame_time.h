#pragma once

#include <cstdint>
#include <optional>

#include "acquisition/wire_format.h"

namespace kalvex::record {

enum class ClockSource { Digitizer, Host };

// The time of the block's first sample as the header gives it (year 2000 +
// the field), in microseconds since 1970 UTC; nothing when the date or time
// cannot be (month 0, day 31 of April, hour 24, second 60, ...).
std::optional<std::int64_t> headerTime(const FrameHeader& header);

struct FrameTime {
    std::int64_t micros = 0;
    bool fellBack = false;  // the header's time could not be; the host's was used
};

// The time of a block's first sample: from the header by default, else the
// host's UTC at arrival minus the block's second.
FrameTime frameStart(ClockSource clock, const FrameHeader& header, std::int64_t hostArrival);

}  // namespace kalvex::record
