/*
 * Feeds the ring with records of its own. Each channel's runs go through a packer made on that
 * channel's first begin and kept for later runs. Every record the packer emits is timed from its
 * header and appended to the ring, and each stored record is counted and reported through the
 * callback. append and pack do nothing for a channel until begin has opened it.
 */
#include "serve/ring_feed.h"

#include <cmath>

#include "archive/mseed_record.h"
#include "archive/sds.h"

namespace kalvex::record {

RingFeed::RingFeed(ring::Ring& ring, PackerFactory packers, std::function<void()> appended)
    : ring_(ring), packers_(std::move(packers)), appendedTold_(std::move(appended))
{
}

void RingFeed::begin(int channel, const TraceId& id, std::int64_t start, int rate)
{
    // channel indexes the three-slot array directly, so it must be 0, 1 or 2.
    Stream& s = streams_[static_cast<std::size_t>(channel)];
    if (!s.packer) s.packer = packers_();
    s.id = {id.network, id.station, id.location, id.channel};
    s.packer->begin(id, start, rate);
    s.open = true;
}

void RingFeed::append(int channel, std::span<const std::int32_t> samples)
{
    Stream& s = streams_[static_cast<std::size_t>(channel)];
    if (s.open) s.packer->append(samples);
}

void RingFeed::pack(int channel, bool flush)
{
    Stream& s = streams_[static_cast<std::size_t>(channel)];
    if (!s.open) return;
    s.packer->pack(flush, [&](std::span<const std::uint8_t> record) { add(s, record); });
}

void RingFeed::flush()
{
    for (std::size_t c = 0; c < streams_.size(); ++c) pack(static_cast<int>(c), true);
}

void RingFeed::add(const Stream& s, std::span<const std::uint8_t> record)
{
    // The packer's own record: its header gives the first sample's time
    // to the microsecond and the count, hence the last sample's.
    const auto span = readRecordSpan(record, false);
    if (!span) return;
    // The sample count, big-endian at bytes 30 and 31 of the fixed header.
    const int count = record[30] << 8 | record[31];
    std::int64_t last = span->start;
    // E.g. 101 samples at 100 sps: last = start + 100 × 1'000'000 / 100, one second after the
    // first sample.
    if (span->rate > 0 && count > 1)
        last += std::llround(static_cast<double>(count - 1) *
                             static_cast<double>(kMicrosPerSecond) / span->rate);
    // A record the ring does not take is neither counted nor reported.
    if (ring_.append(s.id, span->start, last, record) == 0) return;
    ++appended_;
    if (appendedTold_) appendedTold_();
}

}  // namespace kalvex::record
