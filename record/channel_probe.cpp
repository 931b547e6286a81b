#include "record/channel_probe.h"

namespace kalvex::record {

void ChannelProbe::feed(std::span<const std::uint8_t> bytes)
{
    for (const std::uint8_t b : bytes) {
        window_[static_cast<std::size_t>(position_ % kWindow)] = b;
        ++position_;
        // Bytes from before a reset never join those after it.
        if (++fill_ < static_cast<std::int64_t>(kWindow)) continue;
        // The window holds the last kWindow bytes; its oldest is next in line.
        const std::int64_t start = position_ - static_cast<std::int64_t>(kWindow);
        const auto at = [&](std::int64_t k) {
            return window_[static_cast<std::size_t>((start + k) % kWindow)];
        };
        if (at(0) != kSync[0] || at(1) != kSync[1] || at(2) != kSync[2]) continue;
        std::array<std::uint8_t, kHeaderSize> h;
        for (std::size_t k = 0; k < h.size(); ++k)
            h[k] = at(static_cast<std::int64_t>(kSync.size() + k));
        header(start, h);
    }
}

void ChannelProbe::header(std::int64_t at, std::span<const std::uint8_t, kHeaderSize> bytes)
{
    const std::uint8_t code = decodeHeader(bytes).rateCode;
    const std::int64_t n = rateFromCode(code);
    const std::int64_t longest = kSyncWait + 9 * n;
    // The nearest earlier header of the same rate a whole frame away; those
    // between are sample data.
    int told = 0;
    for (std::size_t k = 1; k <= seen_.size(); ++k) {
        const Header& s = seen_[(next_ + seen_.size() - k) % seen_.size()];
        if (s.at < 0 || at - s.at > longest) break;
        const std::int64_t data = at - s.at - kSyncWait;
        if (s.rateCode != code || data <= 0 || data % (3 * n) != 0) continue;
        told = static_cast<int>(data / (3 * n));
        break;
    }
    seen_[next_] = {at, code};
    next_ = (next_ + 1) % seen_.size();
    if (told == 0) return;
    streak_ = told == streakOf_ ? streak_ + 1 : 1;
    streakOf_ = told;
    latestHeader_ = {at, code};
    if (streak_ >= kAgreeing) {
        channels_ = told;
        agreed_ = {at, code};
    }
}

void ChannelProbe::reset()
{
    fill_ = 0;
    seen_ = {};
    next_ = 0;
    streakOf_ = 0;
    streak_ = 0;
    channels_ = 0;
    agreed_ = {};
    latestHeader_ = {};
}

}  // namespace kalvex::record
