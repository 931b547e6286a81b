/*
 * Decides whether a decoded header starts a frame by comparing its rate code with the learnt one.
 * A header with any other code feeds a chain, which only a steady run of same-code headers can
 * turn into a new rate. judge extends the chain, ignores the header or restarts the chain, using
 * the stream distances tested by frameApart and insideFrame and a one-second step in the header's
 * own clock.
 */
#include "acquisition/rate_watch.h"

namespace kalvex {
namespace {

constexpr int kSecondsPerDay = 86400;

int secondOfDay(const FrameHeader& h)
{
    // Seconds since midnight; the modulo in judge lets 86399 be followed by 0.
    return h.hour * 3600 + h.minute * 60 + h.second;
}

// Bytes from one header's end to the next one's: sync, header and block.
// Without a block the digitizer's layout is not known, so any of the three.
bool frameApart(std::int64_t distance, std::uint8_t rateCode, ChannelSet set)
{
    const std::int64_t rate = rateFromCode(rateCode);
    const std::int64_t frameOf[] = {kSyncWait + 3 * rate, kSyncWait + 6 * rate,
                                    kSyncWait + 9 * rate};
    // With channels chosen, only the one exact frame length counts.
    if (set != ChannelSet::NoBlock) return distance == kSyncWait + bytesPerInstant(set) * rate;
    for (const std::int64_t length : frameOf)
        if (distance == length) return true;
    return false;
}

bool insideFrame(std::int64_t distance, std::uint8_t rateCode, ChannelSet set)
{
    // With no block, the widest layout, 9 bytes per instant, bounds the frame, so a nearer header
    // is taken as sample data.
    const int perInstant = set == ChannelSet::NoBlock ? 9 : bytesPerInstant(set);
    return distance < kSyncWait + std::int64_t{perInstant} * rateFromCode(rateCode);
}

}  // namespace

void RateWatch::learn(std::uint8_t rateCode)
{
    rateCode_ = rateCode;
    chain_.reset();
}

RateWatch::Verdict RateWatch::judge(const FrameHeader& header, std::int64_t end, ChannelSet set)
{
    if (header.rateCode == rateCode_) {
        chain_.reset();
        return Verdict::Frame;
    }
    const int second = secondOfDay(header);
    if (chain_) {
        const std::int64_t distance = end - chain_->end;
        const bool follows = header.rateCode == chain_->rateCode &&
                             frameApart(distance, chain_->rateCode, set) &&
                             second == (chain_->secondOfDay + 1) % kSecondsPerDay;
        if (follows) {
            // The first header counts as 1, so with kFollowedAfter at 3 the third header in step
            // teaches the new code.
            if (++chain_->headers >= kFollowedAfter) {
                learn(header.rateCode);
                return Verdict::NewRate;
            }
            chain_->end = end;
            chain_->secondOfDay = second;
            return Verdict::NoFrame;
        }
        // Sample data inside the frame the chain's last header began.
        if (insideFrame(distance, chain_->rateCode, set)) return Verdict::NoFrame;
    }
    // A header that neither follows the chain nor lies inside its frame starts a fresh chain of
    // one.
    chain_ = Chain{header.rateCode, end, second, 1};
    return Verdict::NoFrame;
}

}  // namespace kalvex
