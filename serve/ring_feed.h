#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/trace_packer.h"
#include "ring/ring.h"

namespace kalvex::record {

// The ring's own records: a second packer per channel, fed the same runs
// as the archive's, flushed each second so that a sample reaches the ring
// within a second at any rate. The archive's records keep their full size.
class RingFeed {
public:
    RingFeed(ring::Ring& ring, PackerFactory packers, std::function<void()> appended);

    void begin(int channel, const TraceId& id, std::int64_t start, int rate);
    void append(int channel, std::span<const std::int32_t> samples);
    // The full records only; with `flush` the run's rest too (its end).
    void pack(int channel, bool flush);
    // Every channel's waiting samples out as partial records.
    void flush();

    std::uint64_t appended() const { return appended_; }

private:
    struct Stream {
        std::unique_ptr<TracePacker> packer;
        ring::StreamId id;
        bool open = false;
    };
    void add(const Stream& s, std::span<const std::uint8_t> record);

    ring::Ring& ring_;
    PackerFactory packers_;
    std::function<void()> appendedTold_;
    std::array<Stream, 3> streams_;
    std::uint64_t appended_ = 0;
};

}  // namespace kalvex::record
