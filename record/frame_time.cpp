/*
 * Gives a block's first sample its time in microseconds since 1970 UTC, either from the frame
 * header, checked for a real date and time, or from the host's clock. The host clock works back
 * from when the frame's last byte arrived, by the frame's time on the 115200-baud line plus one
 * second of samples.
 */
#include "record/frame_time.h"

#include <algorithm>

#include "archive/sds.h"

namespace kalvex::record {

std::optional<std::int64_t> headerTime(const FrameHeader& h)
{
    const int year = 2000 + h.year;
    if (h.month < 1 || h.month > 12) return std::nullopt;
    if (h.day < 1 || h.day > daysInMonth(year, h.month)) return std::nullopt;
    if (h.hour > 23 || h.minute > 59 || h.second > 59) return std::nullopt;
    const std::int64_t days = daysFromCivil({year, h.month, h.day});
    // For example, day 1 at 00:00:01 is 86401 s, which times kMicrosPerSecond gives 86401000000
    // µs.
    const std::int64_t seconds = days * 86400 + h.hour * 3600 + h.minute * 60 + h.second;
    return seconds * kMicrosPerSecond;
}

std::int64_t lineMicros(std::int64_t bytes)
{
    // Ten bits a byte: 1152 bytes take 1152 × 10 × 1000000 / 115200 = 100000 µs.
    return bytes * 10 * kMicrosPerSecond / 115200;
}

std::int64_t HostClock::blockStart(const Arrival& arrival, std::int64_t frameBytes)
{
    const std::int64_t line = lineMicros(frameBytes);
    // A frame arriving sooner after the last one than the line could carry it was held somewhere
    // on the way.
    const bool held = arrival_ && arrival.micros - *arrival_ < line;
    arrival_ = arrival.micros;
    // Every block holds one second of samples.
    const std::int64_t fresh = arrival.micros - line - kMicrosPerSecond;
    if (!end_) return fresh;
    if (arrival.waited || held) return *end_;
    // A fresh block never starts before the previous block ended.
    return std::max(fresh, *end_);
}

FrameTime frameStart(ClockSource clock, const FrameHeader& header, std::int64_t hostStart)
{
    if (clock == ClockSource::Host) return {hostStart, false};
    if (const auto t = headerTime(header)) return {*t, false};
    return {hostStart, true};
}

}  // namespace kalvex::record
