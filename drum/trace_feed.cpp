#include "drum/trace_feed.h"

#include <cmath>

namespace kalvex::drum {

void TraceFeed::add(std::int64_t start, double rate, std::span<const std::int32_t> counts)
{
    if (counts.empty() || !(rate > 0) || !std::isfinite(rate)) return;
    const double period = kMicros / rate;
    std::size_t skip = 0;
    bool follows = have_ && rate == rate_ && std::abs(start - next_) <= period / 2;
    if (have_ && rate == rate_ && !follows && start < next_) {
        // Overlaps what was drawn: keep only the samples after it.
        const double behind = static_cast<double>(next_ - start) / period;
        const double whole = std::round(behind);
        if (std::abs(behind - whole) * period <= period / 2 + 1) {
            skip = static_cast<std::size_t>(whole);
            if (skip >= counts.size()) {
                counts_.repeated += counts.size();
                return;
            }
            counts_.repeated += skip;
            follows = true;
        }
    }
    // A new rate right where the old one stopped: the line goes on, the
    // filter is made again for it.
    const bool joins =
        follows || (have_ && std::abs(start - next_) <= std::max(period, kMicros / rate_) / 2);
    if (!follows) {
        ++counts_.runs;
        filter_ = Butterworth(spec_, rate);
        filter_.settle(counts[skip]);
        if (!joins) envelope_.breakLine();
        first_ = start + static_cast<std::int64_t>(std::llround(skip * period));
        index_ = 0;
        rate_ = rate;
        have_ = true;
    }
    const bool filtered = filter_.valid();
    if (!filtered) counts_.unfiltered += counts.size() - skip;
    for (std::size_t k = skip; k < counts.size(); ++k, ++index_) {
        // From the run's first sample, so a long run does not drift.
        const std::int64_t t = first_ + std::llround(index_ * period);
        const double v = filtered ? filter_.step(counts[k]) : counts[k];
        envelope_.add(t, static_cast<float>(v), saturatedCount(counts[k]));
    }
    counts_.samples += counts.size() - skip;
    next_ = first_ + std::llround(index_ * period);
}

}  // namespace kalvex::drum
