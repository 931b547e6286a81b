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
        taken += port_.input(out.subspan(static_cast<std::size_t>(taken)));
    }
    position_ += taken;
    return taken;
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
}

}  // namespace kalvex
