// What the recorder checks the line against: the channels its frame spacing
// tells, the line's bytes held meanwhile, a line gone quiet, and a status
// line that fits its terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/sds.h"
#include "fakes/fakes.h"
#include "record/channel_probe.h"
#include "record/held_line.h"
#include "record/silence_watch.h"
#include "record/status.h"

namespace kalvex::record {
namespace {

using testing::frame;

// `count` frames of `channels` channels at rate code `code`; with
// `falseSync` each block holds an "HDA" and a header of the frames' rate,
// as sample data may.
std::vector<std::uint8_t> line(int channels, std::uint8_t code, int count, bool falseSync = false,
                               int noiseBetween = 0)
{
    const int n = rateFromCode(code);
    std::vector<std::uint8_t> bytes;
    for (int f = 0; f < count; ++f) {
        std::vector<std::uint8_t> block =
            testing::pattern(3 * channels * n, static_cast<std::uint8_t>(f));
        if (falseSync && block.size() >= 118) {
            const auto fake = frame(code, 12, 0, 0);
            std::copy_n(fake.begin(), 18, block.begin() + 100);
        }
        const auto one = frame(code, 12, 0, static_cast<std::uint8_t>(f % 60), block);
        bytes.insert(bytes.end(), one.begin(), one.end());
        bytes.insert(bytes.end(), static_cast<std::size_t>(noiseBetween), 0x55);
    }
    return bytes;
}

TEST(ChannelProbeTest, TheSpacingTellsTheChannelsAfterThreeAgreeingFrames)
{
    struct Case {
        const char* what;
        int channels;
        std::uint8_t code;
        int frames;
        bool falseSync;
        int noise;
        int told;
    };
    const Case cases[] = {
        {"three channels at 100 sps", 3, 20, 4, false, 0, 3},
        {"two channels at 100 sps", 2, 20, 4, false, 0, 2},
        {"one channel at 100 sps", 1, 20, 4, false, 0, 1},
        {"one channel at 1 sps", 1, 0, 4, false, 0, 1},
        {"three channels at 1275 sps", 3, 255, 4, false, 0, 3},
        {"two spacings are not enough", 3, 20, 3, false, 0, 0},
        {"a false header in every block", 3, 20, 5, true, 0, 3},
        {"noise between every frame tells nothing", 3, 20, 8, false, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = line(c.channels, c.code, c.frames, c.falseSync, c.noise);
        ChannelProbe whole;
        whole.feed(bytes);
        EXPECT_EQ(whole.channels(), c.told);
        // As the port gives them: a byte at a time.
        ChannelProbe bytewise;
        for (const std::uint8_t b : bytes) bytewise.feed({&b, 1});
        EXPECT_EQ(bytewise.channels(), c.told);
    }
}

TEST(ChannelProbeTest, ALineThatChangesIsFollowedAndAResetForgets)
{
    ChannelProbe probe;
    probe.feed(line(3, 20, 4));
    EXPECT_EQ(probe.channels(), 3);
    // The first frame of the new set is spaced from the last of the old.
    probe.feed(line(1, 20, 2));
    EXPECT_EQ(probe.channels(), 3);
    EXPECT_EQ(probe.latest(), 1);
    probe.feed(line(1, 20, 2));
    EXPECT_EQ(probe.channels(), 1);
    // The header that made the third agreeing spacing, where the line has it.
    EXPECT_EQ(probe.agreed().at, 4 * 918 + 3 * 318);
    probe.reset();
    EXPECT_EQ(probe.channels(), 0);
    EXPECT_EQ(probe.agreed().at, -1);
    probe.feed(line(2, 20, 4));
    EXPECT_EQ(probe.channels(), 2);
    EXPECT_EQ(probe.agreed().at, 4 * 918 + 4 * 318 + 3 * 618) << "positions go on across a reset";
    EXPECT_EQ(probe.latestHeader().at, probe.agreed().at);
    EXPECT_EQ(probe.agreed().rateCode, 20);
}

// The line's bytes kept while its frames cannot be told: a frame is cut only
// whole and where a sync and a header of its rate stand, with when it came;
// past the limit only the newest bytes stay.
TEST(HeldLineTest, CutsOnlyWholeFramesAndKeepsTheNewestBytes)
{
    HeldLine held;
    const auto one = line(1, 20, 1);  // 318 bytes
    held.start(1000);
    // Its first part, then the rest, taken a second later with a frame behind.
    held.feed(1000, std::span(one).first(100), 5'000'000, 0);
    EXPECT_FALSE(held.frameAt(1000, 318, 20)) << "not whole yet";
    held.feed(1100, std::span(one).subspan(100), 6'000'000, 318);
    const auto f = held.frameAt(1000, 318, 20);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->block, std::vector<std::uint8_t>(one.begin() + 18, one.end()));
    EXPECT_EQ(f->header.second, 0);
    EXPECT_EQ(f->arrival.micros, 6'000'000);
    EXPECT_TRUE(f->arrival.waited);
    EXPECT_FALSE(held.frameAt(1000, 318, 40)) << "another rate";
    EXPECT_FALSE(held.frameAt(1001, 300, 20)) << "no sync there";
    EXPECT_FALSE(held.frameAt(999, 318, 20)) << "before the first byte kept";

    // Bytes that do not follow on start the copy again from them.
    held.feed(5000, one, 7'000'000, 0);
    EXPECT_FALSE(held.frameAt(1000, 318, 20));
    ASSERT_TRUE(held.frameAt(5000, 318, 20));
    EXPECT_FALSE(held.frameAt(5000, 318, 20)->arrival.waited);

    const std::vector<std::uint8_t> filler(HeldLine::kLimit, 0x55);
    held.feed(5318, filler, 8'000'000, 0);
    held.feed(5318 + static_cast<std::int64_t>(filler.size()), one, 9'000'000, 0);
    EXPECT_FALSE(held.frameAt(5000, 318, 20)) << "dropped for the newest";
    const std::int64_t last = 5318 + static_cast<std::int64_t>(filler.size());
    ASSERT_TRUE(held.frameAt(last, 318, 20));
    EXPECT_EQ(held.end(), last + 318);
    held.stop();
    EXPECT_FALSE(held.keeping());
    EXPECT_FALSE(held.frameAt(last, 318, 20));
}

constexpr std::int64_t kS = kMicrosPerSecond;

TEST(SilenceWatchTest, TellsAtDoublingIntervalsUpToHourlyAndTheReturn)
{
    const std::int64_t t0 = 1'797'336'000 * kS;  // 2026-12-15T12:00:00Z
    SilenceWatch w(60 * kS, "/dev/ttyUSB0");
    EXPECT_FALSE(w.check(t0 + 3600 * kS)) << "nothing is due before the port opens";
    w.opened(t0);
    EXPECT_EQ(w.check(t0 + 61 * kS).value_or(""),
              "no frame for 61 s from /dev/ttyUSB0 since it opened at 2026-12-15T12:00:00Z");
    EXPECT_EQ(w.frame(t0 + 62 * kS).value_or(""),
              "frames come from /dev/ttyUSB0 after 62 s without one");
    EXPECT_EQ(w.stretches(), 1u);

    const std::int64_t last = t0 + 100 * kS;
    w.frame(last);
    // Seconds after the last frame at which it is told again, and not in
    // between: 60, 120, 240, ... then an hour more each time.
    std::vector<std::int64_t> told;
    for (std::int64_t s = 1; s <= 4 * 3600 + 3000; ++s)
        if (w.check(last + s * kS)) told.push_back(s);
    EXPECT_EQ(told,
              (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3840, 7440, 11040, 14640}));
    EXPECT_EQ(w.silentSince(), last);
    EXPECT_EQ(w.frame(last + 5 * 3600 * kS).value_or(""),
              "frames come again from /dev/ttyUSB0 after 5 h without one");
    EXPECT_FALSE(w.silentSince());
    EXPECT_EQ(w.stretches(), 2u);

    // A lost device is no silence of the line.
    w.idle();
    EXPECT_FALSE(w.check(last + 9 * 3600 * kS));
}

TEST(SilenceWatchTest, DurationsReadAsTheOperatorSaysThem)
{
    const std::pair<std::int64_t, const char*> cases[] = {{45, "45 s"},
                                                          {119, "119 s"},
                                                          {120, "2 min"},
                                                          {3599, "59 min"},
                                                          {7199, "119 min"},
                                                          {7200, "2 h"},
                                                          {3 * 3600 + 65, "3 h 1 min"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(spokenDuration(seconds * kS), text);
}

TEST(RecordStatus, TheLineFitsItsWidthKeepingWhatMustBeSeen)
{
    StatusFigures f{123456, 1275, 1'797'336'011'990'000, 98765, 98765 * 512, 2, 1, 7, 4};
    f.overlaps = 3;
    f.silentSince = 1'797'336'000'000'000;
    f.shares = {{"/run/kalvex/share0", 4096, 0, 2, 0}};
    const std::string full = statusLine(f);
    EXPECT_EQ(statusLine(f, 0), full);
    EXPECT_EQ(statusLine(f, full.size()), full);
    for (const std::size_t width : {200u, 120u, 79u, 59u}) {
        SCOPED_TRACE(width);
        const std::string line = statusLine(f, width);
        EXPECT_LE(line.size(), width);
        if (line.size() < width) {
            // Whole fields only, unless even the needed ones do not fit.
            for (const char* must : {"frames 123456", "gaps 2", "overlaps 3", "errors 1",
                                     "SILENT since 2026-12-15T12:00:00Z", "LOST 7 records"})
                EXPECT_NE(line.find(must), std::string::npos) << must << " in " << line;
        }
    }
    EXPECT_NE(statusLine(f, 140).find("records 98765 (4 waiting)"), std::string::npos);
    // The shares go first, the rate last.
    EXPECT_EQ(statusLine(f, 200).find("share"), std::string::npos);
    EXPECT_NE(statusLine(f, 200).find("rate 1275 sps"), std::string::npos);
    EXPECT_EQ(statusLine(f, 79).size(), 79u) << "cut when the needed fields are wider";
}

}  // namespace
}  // namespace kalvex::record
