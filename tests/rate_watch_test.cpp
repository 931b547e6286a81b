/*
 * Checks how RateWatch, once it has learnt a rate code, judges each header the sync search meets,
 * from the header's rate code and clock and the stream position after it. Each case feeds a fresh
 * watch a list of headers built by headerOf and expects a Frame, NoFrame or NewRate verdict for
 * every one. A new code is taken only after three headers of it lie one frame length and one clock
 * second apart, where the frame length follows from the code and the channel set. A second test
 * shows that learning again drops a chain under way.
 */
#include "acquisition/rate_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalvex {
namespace {

using Verdict = RateWatch::Verdict;

// One header as the search meets it, with the verdict judge should give for it.
struct Seen {
    std::uint8_t rateCode;
    std::int64_t end;  // stream position after the header
    int second;        // of the header's clock, from 12:00:00
    Verdict expected;
};

// Only the rate code and clock are set. The seconds offset becomes a clock from 12:00:00: 43198
// gives 23:59:58, and -43200 gives 00:00:00, which is how the midnight case wraps.
FrameHeader headerOf(const Seen& s)
{
    FrameHeader h;
    h.rateCode = s.rateCode;
    h.hour = static_cast<std::uint8_t>(12 + s.second / 3600);
    h.minute = static_cast<std::uint8_t>(s.second / 60 % 60);
    h.second = static_cast<std::uint8_t>(s.second % 60);
    return h;
}

// Learnt code 20 (100 instants), three channels: a frame is 18 + 900 bytes.
// Code 40 (200 instants): 18 + 1800.
constexpr std::int64_t k20 = 918, k40 = 1818;

// The rate and channel set fix the spacing. With one channel a code-40 frame is 18 + 3 x 200 = 618
// bytes, so headers end at 100, 718 and 1336. Under NoBlock a spacing of 1218 = 18 + 6 x 200 is
// also taken.
TEST(RateWatch, FollowsOnlyARhythmOfWholeFramesAndSeconds)
{
    struct Case {
        const char* what;
        ChannelSet set;
        std::vector<Seen> headers;
    };
    const Case cases[] = {
        {"the learnt code is a frame; one other code is none",
         ChannelSet::Ch1Ch2Ch3,
         {{20, 100, 0, Verdict::Frame},
          {40, 200, 1, Verdict::NoFrame},
          {20, 100 + k20, 1, Verdict::Frame}}},
        {"three of a new code a frame and a second apart change the rate",
         ChannelSet::Ch1Ch2Ch3,
         {{40, 100, 0, Verdict::NoFrame},
          {40, 100 + k40, 1, Verdict::NoFrame},
          {40, 100 + 2 * k40, 2, Verdict::NewRate},
          {40, 100 + 3 * k40, 3, Verdict::Frame},
          {20, 100 + 4 * k40, 4, Verdict::NoFrame}}},
        {"sample data between the new frames' headers does not break the chain",
         ChannelSet::Ch1Ch2Ch3,
         {{40, 100, 0, Verdict::NoFrame},
          {7, 300, 33, Verdict::NoFrame},
          {40, 309, 33, Verdict::NoFrame},
          {40, 100 + k40, 1, Verdict::NoFrame},
          {40, 100 + 2 * k40, 2, Verdict::NewRate}}},
        {"a frame at the learnt rate in between starts the count again",
         ChannelSet::Ch1Ch2Ch3,
         {{40, 100, 0, Verdict::NoFrame},
          {40, 100 + k40, 1, Verdict::NoFrame},
          {20, 100 + k40 + k20, 2, Verdict::Frame},
          {40, 100 + 2 * k40 + k20, 3, Verdict::NoFrame},
          {40, 100 + 3 * k40 + k20, 4, Verdict::NoFrame}}},
        {"a clock that does not move is sample data",
         ChannelSet::Ch1Ch2Ch3,
         {{40, 100, 5, Verdict::NoFrame},
          {40, 100 + k40, 5, Verdict::NoFrame},
          {40, 100 + 2 * k40, 5, Verdict::NoFrame},
          {40, 100 + 3 * k40, 5, Verdict::NoFrame}}},
        {"headers every instant, as a steady \"HDA\" in channel 1 gives, are sample data",
         ChannelSet::Ch1Ch2Ch3,
         {{0, 100, 0, Verdict::NoFrame},
          {0, 109, 1, Verdict::NoFrame},
          {0, 118, 2, Verdict::NoFrame},
          {0, 127, 3, Verdict::NoFrame},
          {0, 136, 4, Verdict::NoFrame},
          {0, 145, 5, Verdict::NoFrame}}},
        {"spacing of another channel set is no frame",
         ChannelSet::Ch1Only,
         {{40, 100, 0, Verdict::NoFrame},
          {40, 100 + k40, 1, Verdict::NoFrame},
          {40, 100 + 2 * k40, 2, Verdict::NoFrame}}},
        {"one channel: frames of 18 + 3 x rate",
         ChannelSet::Ch1Only,
         {{40, 100, 0, Verdict::NoFrame},
          {40, 718, 1, Verdict::NoFrame},
          {40, 1336, 2, Verdict::NewRate}}},
        {"no block read: any of the three layouts",
         ChannelSet::NoBlock,
         {{40, 100, 0, Verdict::NoFrame},
          {40, 100 + 1218, 1, Verdict::NoFrame},
          {40, 100 + 2 * 1218, 2, Verdict::NewRate}}},
        {"the clock may pass midnight",
         ChannelSet::Ch1Ch2Ch3,
         {{40, 100, 12 * 3600 - 2, Verdict::NoFrame},
          {40, 100 + k40, 12 * 3600 - 1, Verdict::NoFrame},
          {40, 100 + 2 * k40, -12 * 3600, Verdict::NewRate}}},
    };
    // Each case starts from its own watch that has learnt code 20, so no chain carries over from
    // the case before.
    for (const Case& c : cases) {
        RateWatch watch;
        watch.learn(20);
        int i = 0;
        for (const Seen& s : c.headers) {
            EXPECT_EQ(watch.judge(headerOf(s), s.end, c.set), s.expected)
                << c.what << ", header " << i;
            ++i;
        }
    }
}

TEST(RateWatch, LearningAFirstHeaderForgetsAChainUnderWay)
{
    RateWatch watch;
    watch.learn(20);
    EXPECT_EQ(watch.judge(headerOf({40, 100, 0, {}}), 100, ChannelSet::Ch1Ch2Ch3),
              Verdict::NoFrame);
    // judge takes the stream position from its own argument; the end inside Seen plays no part,
    // since headerOf does not read it.
    EXPECT_EQ(watch.judge(headerOf({40, 0, 1, {}}), 100 + k40, ChannelSet::Ch1Ch2Ch3),
              Verdict::NoFrame);
    // Learning again drops the two code-40 headers already seen. So the third is NoFrame, though
    // it lies a frame and a second on, and the learnt code stays 20.
    watch.learn(20);
    EXPECT_EQ(watch.judge(headerOf({40, 0, 2, {}}), 100 + 2 * k40, ChannelSet::Ch1Ch2Ch3),
              Verdict::NoFrame);
    EXPECT_EQ(watch.rateCode(), 20);
}

}  // namespace
}  // namespace kalvex
