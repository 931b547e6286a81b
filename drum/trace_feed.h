#pragma once

// Runs of counts, from the archive or the live stream, through the filter
// into the envelope. A run that follows on from the one before (same rate,
// within half a sample) keeps the line and the filter's state; one that does
// not starts both afresh. Samples already seen are skipped, so a resumed
// stream that repeats a record draws nothing twice.
#include <cstdint>
#include <span>

#include "drum/butterworth.h"
#include "drum/envelope.h"

namespace kalvex::drum {

struct FeedCounts {
    std::uint64_t samples = 0;
    std::uint64_t repeated = 0;    // skipped as already drawn
    std::uint64_t runs = 0;        // runs that did not follow on
    std::uint64_t unfiltered = 0;  // samples at a rate the filter cannot take
};

class TraceFeed {
public:
    TraceFeed(Envelope& envelope, FilterSpec filter) : envelope_(envelope), spec_(filter) {}

    void add(std::int64_t start, double rate, std::span<const std::int32_t> counts);
    // The next run starts afresh whatever its time (after a re-read).
    void reset()
    {
        have_ = false;
        envelope_.breakLine();
    }
    const FeedCounts& counts() const { return counts_; }
    // Where the next sample of the current run is due; 0 when none.
    std::int64_t nextTime() const { return have_ ? next_ : 0; }
    double rate() const { return have_ ? rate_ : 0; }

private:
    Envelope& envelope_;
    FilterSpec spec_;
    Butterworth filter_;
    bool have_ = false;
    double rate_ = 0;
    std::int64_t first_ = 0;   // the run's first sample
    std::uint64_t index_ = 0;  // samples in the run so far
    std::int64_t next_ = 0;
    FeedCounts counts_;
};

}  // namespace kalvex::drum
