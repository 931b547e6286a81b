#pragma once

// The ring as the SeedLink server reads it: records by sequence number,
// nothing copied ahead of a client.
#include "ring/ring.h"
#include "seedlink/record_source.h"

namespace kalvex::record {

class RingSource : public seedlink::RecordSource {
public:
    explicit RingSource(const ring::Ring& ring) : ring_(ring) {}
    std::uint64_t oldest() const override { return ring_.oldest(); }
    std::uint64_t next() const override { return ring_.next(); }
    std::optional<seedlink::Packet> read(std::uint64_t seq) const override;
    std::uint64_t firstEndingAtOrAfter(std::int64_t time) const override
    {
        return ring_.firstEndingAtOrAfter(time);
    }

private:
    const ring::Ring& ring_;
};

}  // namespace kalvex::record
