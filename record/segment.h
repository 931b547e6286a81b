#pragma once

#include <cstdint>

namespace kalvex::record {

// A run of samples at one rate with no break: sample k is at
// start + k / rate seconds, computed from the count so that no rounding
// piles up over a long run.
struct Segment {
    std::int64_t start = 0;  // microseconds since 1970
    std::int64_t count = 0;
    int rate = 1;

    // Time of sample k, to the nearest microsecond.
    std::int64_t timeOf(std::int64_t k) const;
    std::int64_t end() const { return timeOf(count); }
    // A block starting at `when` follows on when it is within `tolerance`
    // microseconds of where this segment ends.
    bool continuedBy(std::int64_t when, std::int64_t tolerance) const;
    // The first sample index k >= 0 at or after `when`.
    std::int64_t firstAtOrAfter(std::int64_t when) const;
    // Samples that may still join before the UTC midnight after the start:
    // a run, and so a record, never spans two days.
    std::int64_t roomBeforeMidnight() const;
};

// Half a sample: how far a digitizer-timed block may start from where the
// last one ended and still continue the segment.
std::int64_t halfSample(int rate);

}  // namespace kalvex::record
