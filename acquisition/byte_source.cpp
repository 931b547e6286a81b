#include "acquisition/byte_source.h"

#include <algorithm>

namespace kalvex {

int ByteSource::take(std::span<std::uint8_t> out)
{
    const int count = static_cast<int>(out.size());
    int taken = 0;
    for (; taken < count && replayCount_ > 0; ++taken, --replayCount_)
        out[static_cast<std::size_t>(taken)] = replay_[static_cast<std::size_t>(replayHead_++)];
    if (taken < count) {
        port_.setInputLen(count - taken);
        const int fresh = port_.input(out.subspan(static_cast<std::size_t>(taken)));
        if (watch_ && fresh > 0)
            watch_(out.subspan(static_cast<std::size_t>(taken), static_cast<std::size_t>(fresh)));
        taken += fresh;
    }
    if (capturing_) capture(out.first(static_cast<std::size_t>(taken)));
    position_ += taken;
    return taken;
}

void ByteSource::startCapture(std::int64_t from, std::size_t limit)
{
    capturing_ = true;
    captureStart_ = from;
    captureLimit_ = limit;
    captured_.clear();
    captured_.reserve(limit);
}

void ByteSource::stopCapture()
{
    capturing_ = false;
    captured_.clear();
}

void ByteSource::capture(std::span<const std::uint8_t> bytes)
{
    // `bytes` start at position_; only what lies at or after the start is
    // kept, and only while the copy follows the stream without a hole.
    std::int64_t at = position_;
    for (const std::uint8_t b : bytes) {
        if (at >= captureStart_) {
            if (captured_.size() >= captureLimit_ ||
                static_cast<std::int64_t>(captured_.size()) != at - captureStart_) {
                stopCapture();
                return;
            }
            captured_.push_back(b);
        }
        ++at;
    }
}

void ByteSource::giveBack(std::span<const std::uint8_t, kHeaderSize> bytes)
{
    // A header is taken only once the replay is spent or from inside it, so
    // what is left of the replay always lies behind these bytes; and no more
    // than a header's worth can be left after taking one.
    std::array<std::uint8_t, kHeaderSize * 2> joined;
    std::copy(bytes.begin(), bytes.end(), joined.begin());
    std::copy_n(replay_.begin() + replayHead_, replayCount_, joined.begin() + kHeaderSize);
    const int count = std::min<int>(kHeaderSize + replayCount_, kHeaderSize);
    std::copy_n(joined.begin(), count, replay_.begin());
    replayHead_ = 0;
    replayCount_ = count;
    position_ -= kHeaderSize;
    if (capturing_ && position_ - captureStart_ < static_cast<std::int64_t>(captured_.size()))
        captured_.resize(
            static_cast<std::size_t>(std::max<std::int64_t>(0, position_ - captureStart_)));
}

}  // namespace kalvex
