/*
 * Turns ring records into SeedLink packets one sequence number at a time; a sequence the ring does
 * not hold gives no packet.
 */
#include "serve/ring_source.h"

namespace kalvex::record {

std::optional<seedlink::Packet> RingSource::read(std::uint64_t seq) const
{
    auto r = ring_.read(seq);
    if (!r) return std::nullopt;
    seedlink::Packet p;
    p.seq = r->seq;
    p.start = r->start;
    p.end = r->end;
    // r is a local result, so its id strings can be moved out.
    p.network = std::move(r->id.network);
    p.station = std::move(r->id.station);
    p.location = std::move(r->id.location);
    p.channel = std::move(r->id.channel);
    p.bytes = r->bytes;
    return p;
}

}  // namespace kalvex::record
