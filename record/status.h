#pragma once

#include <cstdint>
#include <string>

namespace kalvex::record {

struct StatusFigures {
    std::uint64_t frames = 0;
    int rate = 0;
    std::int64_t lastSample = 0;  // microseconds since 1970; 0 before any
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t gaps = 0;
    std::uint64_t errors = 0;   // write errors
    std::uint64_t dropped = 0;  // records lost to a full queue
    std::uint64_t waiting = 0;  // records queued for a failing disk
};

// 2026-12-15T12:00:00.000000Z
std::string isoTime(std::int64_t micros);
// One line: frames, rate, last sample time, records, bytes, gaps, errors,
// and the records waiting or lost when there are any.
std::string statusLine(const StatusFigures& f);

}  // namespace kalvex::record
