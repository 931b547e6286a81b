#pragma once

// The server's record source in memory: records pushed in order, the oldest
// dropped on demand, numbering from wherever the test starts it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>

#include "seedlink/record_source.h"

namespace kalvex::testing {

class RecordRing : public seedlink::RecordSource {
public:
    explicit RecordRing(std::uint64_t first = 1) : first_(first) {}

    std::uint64_t oldest() const override { return first_; }
    std::uint64_t next() const override { return first_ + held_.size(); }
    std::optional<seedlink::Packet> read(std::uint64_t seq) const override
    {
        ++reads;
        if (seq < first_ || seq >= next()) return std::nullopt;
        return held_[seq - first_];
    }
    std::uint64_t firstEndingAtOrAfter(std::int64_t time) const override
    {
        const auto it = std::find_if(held_.begin(), held_.end(),
                                     [&](const seedlink::Packet& p) { return p.end >= time; });
        return first_ + static_cast<std::uint64_t>(it - held_.begin());
    }

    // A record of `samples` samples at `rate` from `start`: the fixed
    // header's codes, time fields left zero, rate and a marker byte the
    // tests can find the record by.
    std::uint64_t push(const std::string& location, const std::string& channel, std::int64_t start,
                       int samples = 100, int rate = 100, const std::string& station = "KALVX",
                       const std::string& network = "XX")
    {
        seedlink::Packet p;
        p.seq = next();
        p.start = start;
        p.end = start + (samples - 1) * std::int64_t{1'000'000} / rate;
        p.network = network;
        p.station = station;
        p.location = location;
        p.channel = channel;
        char header[21];
        std::snprintf(header, sizeof header, "%06uD %-5.5s%-2.2s%-3.3s%-2.2s",
                      static_cast<unsigned>(p.seq % 1000000), station.c_str(), location.c_str(),
                      channel.c_str(), network.c_str());
        std::copy(header, header + 20, p.bytes.begin());
        p.bytes[30] = static_cast<std::uint8_t>(samples >> 8);
        p.bytes[31] = static_cast<std::uint8_t>(samples);
        p.bytes[32] = static_cast<std::uint8_t>(rate >> 8);
        p.bytes[33] = static_cast<std::uint8_t>(rate);
        p.bytes[35] = 1;  // multiplier
        // The record's own number, for the tests to tell records apart.
        for (int i = 0; i < 8; ++i)
            p.bytes[504 + i] = static_cast<std::uint8_t>(p.seq >> (8 * (7 - i)));
        held_.push_back(p);
        return p.seq;
    }

    void dropOldest(std::size_t n)
    {
        n = std::min(n, held_.size());
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
        first_ += n;
    }

    mutable std::uint64_t reads = 0;

private:
    std::uint64_t first_;
    std::deque<seedlink::Packet> held_;
};

}  // namespace kalvex::testing
