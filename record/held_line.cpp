#include "record/held_line.h"

#include <algorithm>

namespace kalvex::record {
namespace {

// Bytes taken within this long of each other count as taken at once: the
// sync search takes them one at a time, and a frame's arrival is wanted to
// a millisecond at best.
constexpr std::int64_t kSameMoment = 1000;

}  // namespace

void HeldLine::start(std::int64_t at)
{
    stop();
    keeping_ = true;
    start_ = at;
}

void HeldLine::stop()
{
    keeping_ = false;
    bytes_.clear();
    bytes_.shrink_to_fit();
    head_ = 0;
    chunks_.clear();
}

void HeldLine::feed(std::int64_t at, std::span<const std::uint8_t> bytes, std::int64_t micros,
                    std::int64_t behind)
{
    // Anything but the next bytes would leave a hole: begin again from them.
    if (!keeping_ || bytes.empty()) return;
    if (at != end()) start(at);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    const std::int64_t last = end();
    if (!chunks_.empty() && micros - chunks_.back().micros <= kSameMoment)
        chunks_.back() = {last, micros, behind};
    else
        chunks_.push_back({last, micros, behind});
    if (size() > kLimit) dropOldest(size() - kLimit);
}

void HeldLine::dropOldest(std::size_t count)
{
    head_ += count;
    start_ += static_cast<std::int64_t>(count);
    while (!chunks_.empty() && chunks_.front().end <= start_) chunks_.pop_front();
    // Moved down only once the dropped part is as large as what is kept.
    if (head_ >= size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

std::optional<std::int64_t> HeldLine::syncFrom(std::int64_t at) const
{
    if (!keeping_ || !holds(at, at)) return std::nullopt;
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(head_) +
                      static_cast<std::ptrdiff_t>(at - start_);
    const auto found = std::search(from, bytes_.end(), kSync.begin(), kSync.end());
    if (found == bytes_.end()) return std::nullopt;
    return at + (found - from);
}

std::optional<FrameHeader> HeldLine::headerAt(std::int64_t at) const
{
    if (!keeping_ || !holds(at, at + kSyncWait)) return std::nullopt;
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(head_) +
                       static_cast<std::ptrdiff_t>(at - start_);
    if (!std::equal(kSync.begin(), kSync.end(), first)) return std::nullopt;
    return decodeHeader(
        std::span<const std::uint8_t, kHeaderSize>(&*(first + kSync.size()), kHeaderSize));
}

std::optional<HeldLine::Frame> HeldLine::frameAt(std::int64_t at, std::int64_t length,
                                                 std::uint8_t rateCode) const
{
    if (length <= kSyncWait || !holds(at, at + length)) return std::nullopt;
    const auto header = headerAt(at);
    if (!header || header->rateCode != rateCode) return std::nullopt;
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(head_) +
                       static_cast<std::ptrdiff_t>(at - start_);
    Frame frame{at, *header, {first + kSyncWait, first + length}, {}};
    // It came by the first take after which its last byte was taken or
    // waited in the port; what waited behind it then says whether it waited.
    const std::int64_t last = at + length;
    const auto chunk = std::find_if(chunks_.begin(), chunks_.end(),
                                    [&](const Chunk& c) { return c.end + c.behind >= last; });
    if (chunk != chunks_.end())
        frame.arrival = Arrival(chunk->micros, chunk->end + chunk->behind - last >= length);
    return frame;
}

}  // namespace kalvex::record
