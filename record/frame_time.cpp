#include "record/frame_time.h"

#include "record/sds.h"

namespace kalvex::record {

std::optional<std::int64_t> headerTime(const FrameHeader& h)
{
    const int year = 2000 + h.year;
    if (h.month < 1 || h.month > 12) return std::nullopt;
    if (h.day < 1 || h.day > daysInMonth(year, h.month)) return std::nullopt;
    if (h.hour > 23 || h.minute > 59 || h.second > 59) return std::nullopt;
    const std::int64_t days = daysFromCivil({year, h.month, h.day});
    const std::int64_t seconds = days * 86400 + h.hour * 3600 + h.minute * 60 + h.second;
    return seconds * kMicrosPerSecond;
}

FrameTime frameStart(ClockSource clock, const FrameHeader& header, std::int64_t hostArrival)
{
    // Every block holds one second of samples.
    const std::int64_t hostStart = hostArrival - kMicrosPerSecond;
    if (clock == ClockSource::Host) return {hostStart, false};
    if (const auto t = headerTime(header)) return {*t, false};
    return {hostStart, true};
}

}  // namespace kalvex::record
