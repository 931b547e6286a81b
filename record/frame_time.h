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

// When a block's frame was taken off the line, by the host's UTC
// (microseconds since 1970), and whether another whole frame already waited
// behind it: a block read from a backlog came long before it was handled.
struct Arrival {
    Arrival(std::int64_t micros = 0, bool waited = false) : micros(micros), waited(waited) {}
    std::int64_t micros;
    bool waited;
};

// How long `bytes` take on the 115200-baud line (ten bits a byte).
std::int64_t lineMicros(std::int64_t bytes);

// Times blocks by the host's clock. The digitizer sends a second's block
// once it is sampled, so a fresh block began its line time and one second
// before its last byte came. A block that waited follows the one before it,
// and no block starts before the one before it ended: a late or bunched
// handling never stacks seconds onto one. A block that came sooner after
// the one before than the line can carry it was held on the way, so it
// waited too.
class HostClock {
public:
    // The first sample's time of a block whose frame is `frameBytes` long.
    std::int64_t blockStart(const Arrival& arrival, std::int64_t frameBytes);
    // Where the run of host-timed samples now ends.
    void ended(std::int64_t end) { end_ = end; }
    // The next block is timed afresh.
    void forget()
    {
        end_.reset();
        arrival_.reset();
    }

private:
    std::optional<std::int64_t> end_;
    std::optional<std::int64_t> arrival_;
};

struct FrameTime {
    std::int64_t micros = 0;
    bool fellBack = false;  // the header's time could not be; the host's was used
};

// The time of a block's first sample: from the header by default, else
// `hostStart`, the host clock's.
FrameTime frameStart(ClockSource clock, const FrameHeader& header, std::int64_t hostStart);

}  // namespace kalvex::record
