#pragma once

// Where the server's records come from: the recorder's ring, read lazily by
// sequence number, so that a stalled client holds no copy of it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kalvex::seedlink {

struct Packet {
    std::uint64_t seq = 0;   // from 1, rising by one per record, kept across restarts
    std::int64_t start = 0;  // first sample, microseconds since 1970
    std::int64_t end = 0;    // last sample
    std::string network, station, location, channel;
    std::array<std::uint8_t, 512> bytes{};  // a miniSEED 2 record, 512 bytes
};

class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual std::uint64_t oldest() const = 0;  // first seq held; == next() when empty
    virtual std::uint64_t next() const = 0;    // the seq the next record gets
    virtual std::optional<Packet> read(std::uint64_t seq) const = 0;  // nullopt when not held
    virtual std::uint64_t firstEndingAtOrAfter(std::int64_t time) const = 0;  // next() if none
};

}  // namespace kalvex::seedlink
