#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kalvex {

inline constexpr int kRecordLength = 512;

struct TraceId {
    std::string network, station, location, channel;
};

// One trace's samples into fixed-length records. Records go to the handler
// as they fill; flush() packs what is left into a last, partial record.
class TracePacker {
public:
    using RecordHandler = std::function<void(std::span<const std::uint8_t> record)>;

    virtual ~TracePacker() = default;
    // A new run of samples starting at `start` (microseconds since 1970);
    // samples still held are dropped, so flush first.
    virtual void begin(const TraceId& id, std::int64_t start, int rate) = 0;
    virtual void append(std::span<const std::int32_t> samples) = 0;
    // Packs every full record; with `flush`, the rest too.
    virtual void pack(bool flush, const RecordHandler& handler) = 0;
    // Samples appended but not yet in a record.
    virtual std::int64_t held() const = 0;
};

using PackerFactory = std::function<std::unique_ptr<TracePacker>()>;

}  // namespace kalvex
