#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "record_roundtrip.h"

// The line as a real digitizer may shape it, through the simulator on a
// pty and the recorder, read back by libmseed: levels whose top byte is the
// sync's "H", a recorder that stops for a while, bursts, a rate change.
namespace kalvex::testing {
namespace {

std::vector<std::string> withCommon(std::vector<std::string> extra, int frames, bool fast = true)
{
    std::vector<std::string> o = {
        "--frames", std::to_string(frames), "--date", "26-12-15", "--time", "12:00:00"};
    if (fast) o.insert(o.begin(), "--fast");
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
}

std::size_t samplesOf(const ReadFile& read)
{
    std::size_t n = 0;
    for (const auto& t : read.traces) n += t.samples.size();
    return n;
}

// The byte before every sync is the last channel's top byte: 0x48 is "H".
TEST(RecorderSync, ALevelWhoseTopByteIsHLosesNoFrame)
{
    struct Case {
        const char* what;
        std::vector<std::string> sim, record;
        std::vector<const char*> channels;
        int levelChannel;  // 0-based, the one held at `code`
        std::int32_t code;
    };
    const Case cases[] = {
        {"channel 3 at 0x480000",
         {"--signal", "3=const:0x480000"},
         {},
         {"EHZ", "EHN", "EHE"},
         2,
         0x480000},
        {"channel 3 at 0x444800: \"HD\" then \"HDA\"",
         {"--signal", "3=const:0x444800"},
         {},
         {"EHZ", "EHN", "EHE"},
         2,
         0x444800},
        {"one channel at 0x48ABCD",
         {"--channels", "1", "--signal", "1=const:0x48ABCD"},
         {"--channels", "1"},
         {"EHZ"},
         0,
         0x48ABCD},
    };
    constexpr int kFrames = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sim = c.sim;
        sim.insert(sim.begin(), {"--rate-code", "20"});
        std::vector<std::string> record = c.record;
        record.insert(record.end(), {"--flush-seconds", "1"});
        RecordSession s(withCommon(sim, kFrames), record);
        ASSERT_TRUE(s.recorder);
        const std::size_t want = kFrames * 100;
        const std::string first = s.file(c.channels[0], "2026.349");
        ASSERT_TRUE(waitUntil([&] { return s.samplesIn(first) >= want; }, 30000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
        EXPECT_NE(s.recorder->errText().find("gaps 0"), std::string::npos) << s.recorder->errText();
        for (std::size_t ch = 0; ch < c.channels.size(); ++ch) {
            const auto read = readMseed(s.file(c.channels[ch], "2026.349"));
            ASSERT_TRUE(read.ok) << read.error;
            ASSERT_EQ(read.traces.size(), 1u);
            EXPECT_EQ(read.traces[0].start, microsOf(2026, 349, 12, 0, 0));
            EXPECT_EQ(read.traces[0].samples.size(), want);
            if (static_cast<int>(ch) == c.levelChannel)
                for (const std::int32_t v : read.traces[0].samples) ASSERT_EQ(v, c.code - 8388608);
        }
    }
}

// Host-timed, frames that waited on the line follow the one before: a
// stopped recorder leaves one run with every sample, no gap and no second
// stacked on another. Frames held back and sent at once are alike, but
// for the first of them when it is read before the others have come: then
// nothing tells it from a frame after a silence, and it may start a run of
// its own. Either way no run overlaps another.
TEST(RecorderHostClock, FramesThatWaitedFollowOnWithNoGapOrOverlap)
{
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        bool stopRecorder;
    };
    const Case cases[] = {
        {"the recorder stopped for 3 s", {}, true},
        {"three frames held 3 s, then sent back to back", {"--burst", "4:3:3"}, false},
    };
    constexpr int kFrames = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sim = c.faults;
        sim.insert(sim.begin(), {"--rate-code", "20"});
        RecordSession s(withCommon(sim, kFrames, false), {"--clock", "host"});
        ASSERT_TRUE(s.recorder);
        const std::string path = s.file("EHZ", "2026.349");
        if (c.stopRecorder) {
            ASSERT_TRUE(s.recorder->waitForOutput("reading frames", 20000))
                << s.recorder->errText();
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            s.recorder->signal(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            s.recorder->signal(SIGCONT);
        }
        // The recorder's day is the host's: find the file it made.
        const std::size_t want = kFrames * 100;
        std::string file;
        ASSERT_TRUE(waitUntil(
            [&] {
                std::error_code none;
                for (const auto& e : fs::recursive_directory_iterator(s.archive, none))
                    if (e.path().string().find("EHZ.D.") != std::string::npos)
                        file = e.path().string();
                return !file.empty() && s.samplesIn(file) >= want;
            },
            40000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
        const auto read = readMseed(file);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(samplesOf(read), want);
        if (c.stopRecorder) {
            EXPECT_NE(s.recorder->errText().find("gaps 0"), std::string::npos)
                << s.recorder->errText();
            EXPECT_EQ(read.traces.size(), 1u);
        }
        EXPECT_LE(read.traces.size(), 2u);
        for (std::size_t t = 1; t < read.traces.size(); ++t)
            EXPECT_GE(read.traces[t].start,
                      read.traces[t - 1].start +
                          static_cast<std::int64_t>(read.traces[t - 1].samples.size()) * 10000)
                << "run " << t << " overlaps the one before";
    }
}

// Every frame of the old rate and of the new, the port's first and the two
// that proved the new rate included: no gap in time and none counted.
TEST(RecorderRateChange, TheFramesThatProveTheNewRateAreRecorded)
{
    constexpr int kFrames = 10;
    RecordSession s(withCommon({"--rate-code", "20", "--rate-change", "5:40"}, kFrames),
                    {"--flush-seconds", "1"});
    ASSERT_TRUE(s.recorder);
    sim::FrameConfig config;
    config.faults.rateChanges.push_back({5, 40});
    sim::FrameEncoder encoder(config);
    // Frames 1..4 at 100 sps, 5..10 at 200 sps.
    std::vector<std::vector<std::int32_t>> sent(3);
    for (int f = 1; f <= kFrames; ++f) {
        const auto bytes = encoder.next();
        for (std::size_t at = sim::kFrameStartBytes; at + 9 <= bytes.size(); at += 9)
            for (std::size_t c = 0; c < 3; ++c) {
                const std::size_t b = at + 3 * c;
                sent[c].push_back((bytes[b] | (bytes[b + 1] << 8) | (bytes[b + 2] << 16)) -
                                  8388608);
            }
    }
    const std::string path = s.file("EHZ", "2026.349");
    ASSERT_TRUE(waitUntil([&] { return s.samplesIn(path) >= sent[0].size(); }, 30000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    EXPECT_NE(s.recorder->errText().find("gaps 0"), std::string::npos) << s.recorder->errText();
    const char* names[] = {"EHZ", "EHN", "EHE"};
    for (std::size_t c = 0; c < 3; ++c) {
        const auto read = readMseed(s.file(names[c], "2026.349"));
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 2u);
        EXPECT_EQ(read.traces[0].start, microsOf(2026, 349, 12, 0, 0));
        EXPECT_EQ(read.traces[0].samples.size(), 400u);
        EXPECT_EQ(read.traces[1].start, microsOf(2026, 349, 12, 0, 4));
        std::vector<std::int32_t> joined = read.traces[0].samples;
        joined.insert(joined.end(), read.traces[1].samples.begin(), read.traces[1].samples.end());
        EXPECT_EQ(joined, sent[c]);
    }
}

// A first header and then nothing the recorder takes for a minute: said on
// the terminal (or journal) instead of recording nothing in silence.
TEST(RecorderSync, HeadersWithoutAFrameForAMinuteAreTold)
{
    RecordSession s(withCommon({"--rate-code", "20"}, 1), {});
    ASSERT_TRUE(s.recorder);
    ASSERT_TRUE(s.recorder->waitForOutput("reading frames", 20000)) << s.recorder->errText();
    EXPECT_TRUE(s.recorder->waitForOutput("no frame has been accepted for 60 s", 80000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    EXPECT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
}

}  // namespace
}  // namespace kalvex::testing
