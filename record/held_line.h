#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "acquisition/wire_format.h"
#include "record/frame_time.h"

namespace kalvex::record {

// The line's own bytes from the port's opening on, kept while the frames in
// them cannot be told yet: the read loop reads its first frame for the rate
// only, and reads for a channel set the line may not have. Once the spacing
// of the line's headers is known, each whole frame is cut out of these bytes
// as the digitizer sent it, with when its last byte came off the line.
class HeldLine {
public:
    // The newest bytes kept, at most: a few frames at the highest rate.
    static constexpr std::size_t kLimit = 8 * (kSyncWait + 9 * 1275);

    struct Frame {
        std::int64_t at = 0;  // the line position of its sync
        FrameHeader header;
        std::vector<std::uint8_t> block;
        Arrival arrival;
    };

    // Keeps the bytes from line position `at` on; what was kept is dropped.
    void start(std::int64_t at);
    void stop();
    bool keeping() const { return keeping_; }

    // Bytes as they come off the line, the first at line position `at`:
    // `micros` when (the host's UTC), `behind` bytes left waiting after them.
    void feed(std::int64_t at, std::span<const std::uint8_t> bytes, std::int64_t micros,
              std::int64_t behind);
    // The line position after the newest byte kept.
    std::int64_t end() const { return start_ + static_cast<std::int64_t>(size()); }
    bool holds(std::int64_t from, std::int64_t to) const { return from >= start_ && to <= end(); }

    // Where the first sync at or after `at` stands, among the bytes kept.
    std::optional<std::int64_t> syncFrom(std::int64_t at) const;
    // The header of the sync at `at`, when it is kept whole.
    std::optional<FrameHeader> headerAt(std::int64_t at) const;
    // The frame whose sync stands at `at`, `length` bytes from its sync to
    // the next frame's: when all its bytes are kept and they begin with a
    // sync and a header of `rateCode`.
    std::optional<Frame> frameAt(std::int64_t at, std::int64_t length, std::uint8_t rateCode) const;

private:
    struct Chunk {
        std::int64_t end;  // the line position after its last byte
        std::int64_t micros;
        std::int64_t behind;  // bytes that had come and waited after it
    };
    std::size_t size() const { return bytes_.size() - head_; }
    void dropOldest(std::size_t count);

    bool keeping_ = false;
    std::int64_t start_ = 0;  // the line position of bytes_[head_]
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;  // bytes before it are dropped, reclaimed in bulk
    std::deque<Chunk> chunks_;
};

}  // namespace kalvex::record
