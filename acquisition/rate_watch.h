#pragma once

#include <cstdint>
#include <optional>

#include "acquisition/wire_format.h"
#include "state/channel_set.h"

namespace kalvex {

// Tells a frame start from "H","D","A" in sample data by its rate code, and
// follows a digitizer whose rate really changed.
//
// A header with the learnt code starts a frame. One with another code does
// not, unless it is the last of kFollowedAfter headers of one new code, each
// a whole frame of that code after the one before (as the stream counts
// bytes) and one second later by its own clock, with no frame accepted in
// between. Sample data does not keep both of those rhythms, so an isolated or
// repeating false header never changes the rate; a real change, or a first
// header that was a false one, is followed within that many frames.
class RateWatch {
public:
    enum class Verdict { Frame, NoFrame, NewRate };
    static constexpr int kFollowedAfter = 3;

    // The code of a first header, taken as it stands.
    void learn(std::uint8_t rateCode);
    std::uint8_t rateCode() const { return rateCode_; }

    // A header just taken; `end` is the stream position right after it.
    // On NewRate the header's code is the one learnt, and it starts a frame.
    Verdict judge(const FrameHeader& header, std::int64_t end, ChannelSet set);

    // The headers of a new code followed so far (0 when none), and the
    // stream position right after the last of them.
    int chainLength() const { return chain_ ? chain_->headers : 0; }
    std::int64_t chainEnd() const { return chain_ ? chain_->end : -1; }

private:
    struct Chain {
        std::uint8_t rateCode;
        std::int64_t end;
        int secondOfDay;
        int headers;
    };

    std::uint8_t rateCode_ = 0;
    std::optional<Chain> chain_;
};

}  // namespace kalvex
