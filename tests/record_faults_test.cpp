/*
 * Runs the simulator and the recorder end to end and checks the miniSEED files, read back, against
 * what the simulator was set to send. Each test builds simulator options with simOptions and works
 * out the expected samples with sentCounts over the matching steady config. It then starts a
 * RecordSession, waits until a watched file holds enough samples, signals the recorder, and
 * compares every channel trace by trace. The date in steady and the --date in simOptions must
 * agree, or the expected starts and day-file names would not match.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "record_roundtrip.h"
#include "small_disk.h"

namespace kalvex::testing {
namespace {

// One second, in the microseconds that microsOf and trace starts are counted in.
constexpr std::int64_t kSecond = 1'000'000;

sim::FrameConfig steady(std::uint8_t rateCode, const char* time = "12:00:00")
{
    sim::FrameConfig config;
    config.rateCode = rateCode;
    config.channels = 3;
    // The date part matches the --date 26-12-15 that simOptions passes; the next line replaces the
    // time fields.
    config.start = {26, 12, 15, 12, 0, 0};
    // The time must parse, because the optional result is dereferenced without a check.
    config.start = *sim::parseTime(time, config.start);
    return config;
}

std::vector<std::string> simOptions(std::uint8_t rateCode, int frames, const char* time,
                                    const std::vector<std::string>& faults)
{
    // The order matters: once "--fast" is erased, the frame count sits at index 3, and the SIGTERM
    // test overwrites it there.
    std::vector<std::string> o = {"--fast",
                                  "--rate-code",
                                  std::to_string(rateCode),
                                  "--frames",
                                  std::to_string(frames),
                                  "--date",
                                  "26-12-15",
                                  "--time",
                                  time};
    // Fault flags go after the common options.
    o.insert(o.end(), faults.begin(), faults.end());
    return o;
}

// Lost frames are gaps of their length; frames that come late or behind
// noise are no gap at all. Runs are [first, end) frame numbers from 0, the
// port's first frame.
TEST(RecorderLineFaults, GapsAreExactlyTheLostFrames)
{
    struct Run {
        int first, end;
    };
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        std::vector<Run> runs;
        int garbled;  // a frame whose block holds another's bytes, or -1
    };
    const Case cases[] = {
        // The cut frame's block is made whole from the next frame's bytes:
        // that next frame is lost, and the cut one carries them as samples.
        {"cut frame", {"--cut-frame", "4"}, {{0, 4}, {5, 10}}, 3},
        {"noise between frames", {"--noise-between", "300"}, {{0, 10}}, -1},
        {"noise before one frame", {"--noise-frame", "5:10240"}, {{0, 10}}, -1},
        {"a stall", {"--stall", "5:3"}, {{0, 10}}, -1},
    };
    // Rate code 20 gives 100 samples a frame, which the multipliers of 100 below assume; framesOf
    // picks each run's share of the expected samples.
    const auto sent = sentCounts(steady(20), 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordSession s(simOptions(20, 10, "12:00:00", c.faults), {"--flush-seconds", "1"});
        ASSERT_TRUE(s.recorder);
        const std::string path = s.file("EHE", "2026.349");
        std::size_t want = 0;
        // Samples the watched file must reach. For the cut frame, runs 0..4 and 5..10 make 9
        // frames, which is 900 samples.
        for (const Run& r : c.runs) want += static_cast<std::size_t>(r.end - r.first) * 100;
        ASSERT_TRUE(waitUntil([&] { return s.samplesIn(path) >= want; }, 30000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();

        for (int ch = 0; ch < 3; ++ch) {
            const char* names[] = {"EHZ", "EHN", "EHE"};
            const auto read = readMseed(s.file(names[ch], "2026.349"));
            ASSERT_TRUE(read.ok) << read.error;
            // Each gap starts another trace, so the trace count must equal the run count.
            ASSERT_EQ(read.traces.size(), c.runs.size());
            for (std::size_t r = 0; r < c.runs.size(); ++r) {
                const Run& run = c.runs[r];
                const ReadTrace& t = read.traces[r];
                // Frame n starts n seconds after 12:00:00, since each frame holds one second of
                // 100 samples.
                EXPECT_EQ(t.start, microsOf(2026, 349, 12, 0, run.first)) << "run " << r;
                auto want = framesOf(sent, ch, run.first, run.end);
                ASSERT_EQ(t.samples.size(), want.size());
                // The garbled frame's expected samples are taken from what was recorded, so only
                // its place and length are checked. For the cut frame at 3 in run 0..4, samples
                // 300..399 are copied over.
                if (c.garbled >= run.first && c.garbled < run.end) {
                    const auto at = static_cast<std::size_t>(c.garbled - run.first) * 100;
                    std::copy_n(t.samples.begin() + static_cast<long>(at), 100,
                                want.begin() + static_cast<long>(at));
                }
                EXPECT_EQ(t.samples, want) << "run " << r;
            }
        }
    }
}

TEST(RecorderTime, MidnightGivesTwoDayFilesAndNoRecordAcross)
{
    // Frames 0..5 begin 23:59:57 .. 00:00:02.
    const auto sent = sentCounts(steady(20, "23:59:57"), 6);
    RecordSession s(simOptions(20, 6, "23:59:57", {}), {"--flush-seconds", "1"});
    ASSERT_TRUE(s.recorder);
    // Day 350 must hold frames 3..5, which is 300 samples, before the recorder is stopped.
    ASSERT_TRUE(waitUntil([&] { return s.samplesIn(s.file("EHE", "2026.350")) >= 300; }, 30000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();

    const std::int64_t midnight = microsOf(2026, 350, 0, 0, 0);
    const char* names[] = {"EHZ", "EHN", "EHE"};
    for (int ch = 0; ch < 3; ++ch) {
        const auto before = readMseed(s.file(names[ch], "2026.349"));
        const auto after = readMseed(s.file(names[ch], "2026.350"));
        ASSERT_TRUE(before.ok && after.ok) << before.error << after.error;
        // No record may straddle midnight: each one ends before it in day 349 or starts at or
        // after it in day 350.
        for (const auto& r : before.records) EXPECT_LT(r.end, midnight);
        for (const auto& r : after.records) EXPECT_GE(r.start, midnight);
        ASSERT_EQ(before.traces.size(), 1u);
        ASSERT_EQ(after.traces.size(), 1u);
        // Frames 0..2 fill the three seconds before midnight.
        EXPECT_EQ(before.traces[0].start, midnight - 3 * kSecond);
        EXPECT_EQ(after.traces[0].start, midnight);
        EXPECT_EQ(before.traces[0].samples, framesOf(sent, ch, 0, 3));
        EXPECT_EQ(after.traces[0].samples, framesOf(sent, ch, 3, 6));
    }
}

// The frames counted in the summary line, "frames N,".
int summaryFrames(const std::string& text)
{
    const auto stopped = text.find("stopped: ");
    // With no "stopped: ", at stays npos and the result is -1; "frames " is looked for only after
    // that marker.
    const auto at = stopped == std::string::npos ? stopped : text.find("frames ", stopped);
    // The 7 skips "frames ". stoi reads the leading digits, so "stopped: frames 12, ..." gives 12.
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 7));
}

TEST(RecorderStopping, SigtermWritesEveryFrameReceived)
{
    // Paced at a frame a second: the signal comes in the middle of the run.
    std::vector<std::string> o = simOptions(255, 0, "12:00:00", {});
    o.erase(o.begin());  // not --fast
    // After the erase, index 3 holds the frame count. Setting it to 40 at a frame a second keeps
    // the run going well past the 3.5 s wait.
    o[3] = "40";
    RecordSession s(o, {});
    ASSERT_TRUE(s.recorder);
    ASSERT_TRUE(s.recorder->waitForOutput("reading frames", 20000)) << s.recorder->errText();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    // The recorder's own count sets how many frames are expected, because the moment the signal
    // lands decides it.
    const int frames = summaryFrames(s.recorder->errText());
    ASSERT_GT(frames, 0) << s.recorder->errText();
    // Rate code 255 gives 1275 samples a frame, under the GH channel names.
    const auto sent = sentCounts(steady(255), frames);
    const char* names[] = {"GHZ", "GHN", "GHE"};
    for (int ch = 0; ch < 3; ++ch) {
        const auto read = readMseed(s.file(names[ch], "2026.349"));
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 1u);
        EXPECT_EQ(read.traces[0].samples, framesOf(sent, ch, 0, frames));
    }
}

TEST(RecorderStopping, SigkillLosesOnlyWhatNoFlushHasWritten)
{
    // libmseed packs a record only once it holds as many samples as a
    // Steim-2 record could take at best: 7 frames of 15 words, 7 a word.
    constexpr std::size_t kMostPerRecord = 7 * 15 * 7;
    struct Case {
        const char* flushSeconds;
        std::size_t mayLose;  // per trace
    };
    // Flushed: nothing; never flushed: at most each trace's unfilled record.
    const Case cases[] = {{"1", 0}, {"3600", kMostPerRecord - 1}};
    // Six frames at once, then the line holds still.
    const auto sent = sentCounts(steady(255), 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flushSeconds);
        RecordSession s(simOptions(255, 7, "12:00:00", {"--stall", "7:60"}),
                        {"--flush-seconds", c.flushSeconds});
        ASSERT_TRUE(s.recorder);
        const std::string last = s.file("GHE", "2026.349");
        // With the hourly flush, this wait ends once 6 * 1275 - 734 = 6916 samples show, so the
        // kill may find an unfilled record still in memory.
        ASSERT_TRUE(waitUntil([&] { return s.samplesIn(last) + c.mayLose >= 6 * 1275; }, 30000))
            << s.samplesIn(last) << " " << s.recorder->errText();
        s.recorder->signal(SIGKILL);
        // The exit status is not checked, because a killed process does not exit normally.
        s.recorder->wait(10000);
        const char* names[] = {"GHZ", "GHN", "GHE"};
        for (int ch = 0; ch < 3; ++ch) {
            const auto read = readMseed(s.file(names[ch], "2026.349"));
            ASSERT_TRUE(read.ok) << "a killed recorder leaves whole records: " << read.error;
            ASSERT_EQ(read.traces.size(), 1u);
            const auto& got = read.traces[0].samples;
            const auto all = framesOf(sent, ch, 0, 6);
            // What was written must be a leading part of what was sent, short by no more than
            // mayLose.
            ASSERT_LE(got.size(), all.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
            EXPECT_LE(all.size() - got.size(), c.mayLose);
        }
    }
}

std::vector<char> contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes, for a byte-for-byte comparison.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RecorderStopping, ARestartAppendsAndKeepsWhatIsThere)
{
    // The scratch directory lives across both sessions, so the second recorder opens the archive
    // the first one left.
    ScratchDir shared;
    const std::string archive = shared.path() + "/archive";
    std::vector<char> first;
    const char* starts[] = {"12:00:00", "12:01:00"};
    for (const char* start : starts) {
        RecordSession s(simOptions(20, 4, start, {}), {"--flush-seconds", "1"}, archive);
        ASSERT_TRUE(s.recorder);
        const std::string path = s.file("EHE", "2026.349");
        // The second run adds four frames to the same day file, so 800 samples mark it done.
        const std::size_t want = (first.empty() ? 4u : 8u) * 100;
        ASSERT_TRUE(waitUntil([&] { return s.samplesIn(path) >= want; }, 30000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
        const auto now = contents(path);
        if (first.empty()) {
            first = now;
            continue;
        }
        ASSERT_GT(now.size(), first.size());
        // The first run's bytes must stay unchanged at the head of the file, with the new records
        // appended after them.
        EXPECT_TRUE(std::equal(first.begin(), first.end(), now.begin()))
            << "the first run's records are rewritten";
        const auto read = readMseed(path);
        ASSERT_TRUE(read.ok) << read.error;
        // The span from 12:00:04 to 12:01:00 is a gap, so the file holds two traces.
        ASSERT_EQ(read.traces.size(), 2u);
        EXPECT_EQ(read.traces[1].start, microsOf(2026, 349, 12, 1, 0));
    }
}

TEST(RecorderDiskFull, RecordsWaitForSpaceAndAllReadClean)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
    ScratchDir outer;
    const std::string disk = outer.path() + "/disk";
    SmallDisk small(disk, "256k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // A filler leaves room for the folders and a few records only.
    const std::string filler = disk + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        const std::vector<char> block(4096, 'x');
        // 56 blocks of 4096 bytes take 229376 bytes, leaving little of the small filesystem for
        // the archive.
        for (int i = 0; i < 56; ++i) f.write(block.data(), block.size());
    }
    const auto sent = sentCounts(steady(255), 8);
    RecordSession s(simOptions(255, 8, "12:00:00", {}), {"--flush-seconds", "1"},
                    disk + "/archive");
    ASSERT_TRUE(s.recorder);
    ASSERT_TRUE(s.recorder->waitForOutput("No space left on device", 30000))
        << s.recorder->errText();
    // Removing the filler frees the space the waiting records need, and the recorder must then
    // report that it writes again.
    fs::remove(filler);
    ASSERT_TRUE(s.recorder->waitForOutput("writing again", 30000)) << s.recorder->errText();
    const std::string last = s.file("GHE", "2026.349");
    // Eight frames of 1275 samples, 10200 in all, must reach the last channel's file.
    ASSERT_TRUE(waitUntil([&] { return s.samplesIn(last) >= 8 * 1275; }, 30000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    // No "LOST" in the output, so records waited for space rather than being dropped.
    EXPECT_EQ(s.recorder->errText().find("LOST"), std::string::npos);
    const char* names[] = {"GHZ", "GHN", "GHE"};
    for (int ch = 0; ch < 3; ++ch) {
        const auto read = readMseed(s.file(names[ch], "2026.349"));
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 1u);
        // Every sample of all eight frames must be in one trace per channel.
        EXPECT_EQ(read.traces[0].samples, framesOf(sent, ch, 0, 8));
    }
}

}  // namespace
}  // namespace kalvex::testing
