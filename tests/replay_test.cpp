// Recordings sent again by the simulator: recorded, replayed and recorded
// again through the real serial stack, read back by libmseed's reader.
#include <gtest/gtest.h>

#include <csignal>

#include "mseed_writer.h"
#include "record_roundtrip.h"

namespace kalvex {
namespace {

using namespace testing;

std::vector<std::string> dayFiles(const RecordSession& s, const char* band)
{
    std::vector<std::string> files;
    for (const char* o : {"Z", "N", "E"})
        files.push_back(s.file(std::string(band) + "H" + o, "2026.349"));
    return files;
}

// Waits for `seconds` of samples in every file, then stops the recorder.
void recordFor(RecordSession& s, const std::vector<std::string>& files, std::size_t samples)
{
    ASSERT_TRUE(s.recorder);
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& f : files)
                if (s.samplesIn(f) < samples) return false;
            return true;
        },
        30000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
}

TEST(Replay, ARecordingReplayedAndRecordedAgainKeepsItsSamplesAndTimes)
{
    RecordSession first({"--fast", "--rate-code", "20", "--frames", "7", "--date", "26-12-15",
                         "--time", "12:00:00", "--signal", "1=noise:2", "--signal", "2=sine:3:4",
                         "--signal", "3=ramp:999"},
                        {"--flush-seconds", "1"});
    const auto files = dayFiles(first, "E");
    recordFor(first, files, 6 * 100);  // frames 2..7, from 12:00:01

    RecordSession again({"--fast", "--replay", files[0], files[1], files[2]},
                        {"--flush-seconds", "1"}, first.dir.path() + "/again");
    const auto replayed = dayFiles(again, "E");
    recordFor(again, replayed, 5 * 100);  // the replay's first frame gives the rate only
    EXPECT_NE(again.sim->errText().find("replaying 6 s at 100 samples a second"),
              std::string::npos)
        << again.sim->errText();

    for (std::size_t c = 0; c < 3; ++c) {
        const ReadFile was = readMseed(files[c]);
        const ReadFile now = readMseed(replayed[c]);
        ASSERT_TRUE(was.ok && now.ok) << was.error << now.error;
        ASSERT_EQ(was.traces.size(), 1u);
        ASSERT_EQ(now.traces.size(), 1u);
        EXPECT_EQ(now.traces[0].start, microsOf(2026, 349, 12, 0, 2));
        EXPECT_EQ(now.traces[0].rate, 100);
        const auto& w = was.traces[0].samples;
        EXPECT_EQ(now.traces[0].samples, std::vector<std::int32_t>(w.begin() + 100, w.end()))
            << files[c];
    }
}

// Counts beyond 24 bits, at 5 samples a second: two frames.
std::string writeOutOfRange(const std::string& dir)
{
    const std::string path = dir + "/wide.mseed";
    writeMseed(path, "TEST", "EHZ", "2026-12-15T12:00:00", 5,
               {0, 8388607, 8388608, -8388608, -8388609, 9000000, -9000000, 1, -1, 5});
    return path;
}

TEST(Replay, CountsBeyondTwentyFourBitsAreClippedAndSaidSo)
{
    ScratchDir dir;
    const std::string file = writeOutOfRange(dir.path());
    ChildProcess sim({KALVEX_SIM_PATH, "--replay", file, "--stdout", "--fast"});
    ASSERT_EQ(sim.wait(10000), 0) << sim.errText();
    EXPECT_NE(sim.errText().find("4 counts outside the 24-bit range were clipped"),
              std::string::npos)
        << sim.errText();
    const std::string& out = sim.outText();
    ASSERT_EQ(out.size(), 2u * (18 + 15));
    const auto code = [&](int frame, int i) {
        const std::size_t at = static_cast<std::size_t>(frame * 33 + 18 + 3 * i);
        return static_cast<std::uint8_t>(out[at]) | static_cast<std::uint8_t>(out[at + 1]) << 8 |
               static_cast<std::uint8_t>(out[at + 2]) << 16;
    };
    const std::uint32_t want[10] = {0x800000, 0xFFFFFF, 0xFFFFFF, 0, 0, 0xFFFFFF, 0,
                                    0x800001, 0x7FFFFF, 0x800005};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(code(i / 5, i % 5), want[i]) << i;
    EXPECT_EQ(static_cast<std::uint8_t>(out[3 + 5]), 1);  // rate code 1: 5 samples a second
    EXPECT_EQ(static_cast<std::uint8_t>(out[33 + 3 + 10]), 1);  // 12:00:01
}

TEST(Replay, WhatCannotBeSentIsRefusedWithAReason)
{
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::string file = writeOutOfRange(dir.path());
    const Case cases[] = {
        {{"--replay", dir.path() + "/none.mseed"}, "--replay:"},
        {{"--replay", file, "--rate-code", "20"}, "--rate-code and --replay exclude each other"},
        {{"--replay", file, "--signal", "1=noise:1"}, "exclude each other"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{KALVEX_SIM_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--stdout");
        ChildProcess sim(args);
        EXPECT_NE(sim.wait(10000), 0) << c.says;
        EXPECT_NE(sim.errText().find(c.says), std::string::npos) << sim.errText();
    }
}

}  // namespace
}  // namespace kalvex
