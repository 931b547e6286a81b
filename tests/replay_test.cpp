// Recordings sent again by the simulator: recorded, replayed and recorded
// again through the real serial stack, read back by libmseed's reader.
#include <gtest/gtest.h>

#include <array>
#include <csignal>

#include "mseed_writer.h"
#include "record_roundtrip.h"

namespace kalvex {
namespace {

using namespace testing;

// The three orientations of one band on day 349, for example "E" gives EHZ, EHN and EHE.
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
    // Gives the recorder up to 30 s until each file holds at least `samples` samples, then stops
    // it with SIGTERM and expects a clean exit within 10 s.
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
    // Rate code 20 runs at 100 samples a second, so seven frames from 12:00:00 give the 700
    // samples waited for below.
    RecordSession first(
        {"--fast", "--rate-code", "20", "--frames", "7", "--date", "26-12-15", "--time", "12:00:00",
         "--signal", "1=noise:2", "--signal", "2=sine:3:4", "--signal", "3=ramp:999"},
        {"--flush-seconds", "1"});
    const auto files = dayFiles(first, "E");
    recordFor(first, files, 7 * 100);  // frames 1..7, from 12:00:00

    // The replay is recorded into a separate archive under the first session's folder, so its day
    // files do not mix with the ones being replayed.
    RecordSession again({"--fast", "--replay", files[0], files[1], files[2]},
                        {"--flush-seconds", "1"}, first.dir.path() + "/again");
    const auto replayed = dayFiles(again, "E");
    recordFor(again, replayed, 7 * 100);
    EXPECT_NE(again.sim->errText().find("replaying 7 s at 100 samples a second"), std::string::npos)
        << again.sim->errText();
    // On the pty the simulator stays open after the last frame, and says so.
    EXPECT_TRUE(again.sim->waitForOutput("replay finished: 7 s sent", 30000))
        << again.sim->errText();

    // Each replayed channel must come back as one trace that starts at 12:00:00 on day 349, runs
    // at 100 sps and holds the same samples as before.
    for (std::size_t c = 0; c < 3; ++c) {
        const ReadFile was = readMseed(files[c]);
        const ReadFile now = readMseed(replayed[c]);
        ASSERT_TRUE(was.ok && now.ok) << was.error << now.error;
        ASSERT_EQ(was.traces.size(), 1u);
        ASSERT_EQ(now.traces.size(), 1u);
        EXPECT_EQ(now.traces[0].start, microsOf(2026, 349, 12, 0, 0));
        EXPECT_EQ(now.traces[0].rate, 100);
        EXPECT_EQ(now.traces[0].samples, was.traces[0].samples) << files[c];
    }
}

// Counts beyond 24 bits, at 5 samples a second: two frames.
std::string writeOutOfRange(const std::string& dir)
{
    // Ten samples at 5 sps make two one-second frames. Four values lie outside −8388608..8388607:
    // 8388608, −8388609, 9000000 and −9000000.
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
    // A frame here is an 18-byte header plus 5 samples of 3 bytes for the single channel, so 33
    // bytes per frame and 66 in all.
    ASSERT_EQ(out.size(), 2u * (18 + 15));
    // Reads sample i of a frame as a little-endian 24-bit code.
    const auto code = [&](int frame, int i) {
        const std::size_t at = static_cast<std::size_t>(frame * 33 + 18 + 3 * i);
        return static_cast<std::uint8_t>(out[at]) | static_cast<std::uint8_t>(out[at + 1]) << 8 |
               static_cast<std::uint8_t>(out[at + 2]) << 16;
    };
    // Codes are the count plus 0x800000. So 0 gives 0x800000 and −1 gives 0x7FFFFF, while the
    // clipped values land on 0xFFFFFF or 0.
    const std::uint32_t want[10] = {0x800000, 0xFFFFFF, 0xFFFFFF, 0,        0,
                                    0xFFFFFF, 0,        0x800001, 0x7FFFFF, 0x800005};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(code(i / 5, i % 5), want[i]) << i;
    EXPECT_EQ(static_cast<std::uint8_t>(out[3 + 5]), 1);        // rate code 1: 5 samples a second
    // The second frame starts 33 bytes in, so this reads the same header field as the first
    // frame's time.
    EXPECT_EQ(static_cast<std::uint8_t>(out[33 + 3 + 10]), 1);  // 12:00:01
}

// The line goes quiet when a replay ends: the simulator says so, and whether
// it was the recording's end.
TEST(Replay, TheEndOfAReplayIsSaid)
{
    ScratchDir dir;
    const std::string file = writeOutOfRange(dir.path());
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // With --frames 1, only the first of the file's two seconds is sent, and the message says the
    // limit cut it short.
    const Case cases[] = {
        {{}, "kalvex_sim: replay finished: 2 s sent"},
        {{"--frames", "1"}, "kalvex_sim: replay stopped by --frames: 1 s of 2 sent"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{KALVEX_SIM_PATH, "--replay", file, "--stdout", "--fast"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess sim(args);
        ASSERT_EQ(sim.wait(10000), 0) << sim.errText();
        EXPECT_NE(sim.errText().find(c.says), std::string::npos) << sim.errText();
    }
}

// The recording is read as it is sent, record by record: however its
// records lie in the files (a channel split over two files given in reverse,
// all channels in one file record by record, records out of order) the
// frames are the same, and they carry the written counts.
TEST(Replay, RecordsMakeTheSameFramesHoweverTheFilesLayThemOut)
{
    constexpr int kRate = 100, kSeconds = 8;
    ScratchDir dir;
    std::array<std::vector<std::int32_t>, 3> counts;
    std::array<std::vector<std::vector<char>>, 3> records;
    const char* channels[] = {"EHZ", "EHN", "EHE"};
    for (std::size_t c = 0; c < 3; ++c) {
        // Wide noise: a few hundred bytes a second, so a channel takes many records.
        std::uint64_t state = 7 + c;
        // A 64-bit linear congruential step, seeded differently per channel so that the three
        // channels differ.
        for (int i = 0; i < kRate * kSeconds; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The top 24 bits, taken modulo 4000000 and shifted, give counts in −2000000..1999999,
            // well inside the 24-bit range, so nothing is clipped.
            counts[c].push_back(static_cast<std::int32_t>(state >> 40) % 4000000 - 2000000);
        }
        records[c] = mseedRecords("TEST", channels[c], "2026-12-15T12:00:00", kRate, counts[c]);
        // More than four records per channel leaves something to split, interleave and reverse.
        ASSERT_GT(records[c].size(), 4u);
    }
    const auto file = [&](const std::string& name, const std::vector<std::vector<char>>& r) {
        const std::string path = dir.path() + "/" + name;
        EXPECT_TRUE(writeRecords(path, r));
        return path;
    };
    const std::string z = file("z", records[0]), n = file("n", records[1]),
                      e = file("e", records[2]);
    const std::size_t half = records[0].size() / 2;
    const std::string zFirst =
        file("z1", {records[0].begin(), records[0].begin() + static_cast<std::ptrdiff_t>(half)});
    const std::string zLast =
        file("z2", {records[0].begin() + static_cast<std::ptrdiff_t>(half), records[0].end()});
    // Round-robin by record index: the i-th record of Z, N and E in turn, for as long as any
    // channel still has one.
    std::vector<std::vector<char>> mixed;
    for (std::size_t i = 0; i < records[0].size() || i < records[1].size() || i < records[2].size();
         ++i)
        for (std::size_t c = 0; c < 3; ++c)
            if (i < records[c].size()) mixed.push_back(records[c][i]);
    const std::string all = file("all", mixed);
    const std::string zBackwards = file("zr", {records[0].rbegin(), records[0].rend()});

    const auto replay = [](std::vector<std::string> files) {
        std::vector<std::string> args{KALVEX_SIM_PATH, "--stdout", "--fast", "--replay"};
        args.insert(args.end(), files.begin(), files.end());
        ChildProcess sim(args);
        EXPECT_EQ(sim.wait(20000), 0) << sim.errText();
        return sim.outText();
    };
    const std::string frames = replay({z, n, e});
    // Three channels of 100 three-byte samples plus the 18-byte header make 918 bytes a frame, and
    // 7344 for eight seconds.
    const std::size_t frameBytes = 18 + 3 * 3 * kRate;
    ASSERT_EQ(frames.size(), kSeconds * frameBytes);
    for (int s = 0; s < kSeconds; ++s)
        for (int i = 0; i < kRate; ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                // Samples are interleaved by channel within a frame. For example, second 1, sample
                // 2, channel 1 sits at 918 + 18 + 7 × 3 = 957.
                const std::size_t at = s * frameBytes + 18 + (i * 3 + c) * 3;
                const auto byte = [&](std::size_t k) {
                    return static_cast<std::int32_t>(static_cast<std::uint8_t>(frames[at + k]));
                };
                const std::int32_t code = byte(0) | byte(1) << 8 | byte(2) << 16;
                ASSERT_EQ(code - 8388608, counts[c][static_cast<std::size_t>(s * kRate + i)])
                    << "second " << s << ", sample " << i << ", channel " << c;
            }
    struct Layout {
        const char* what;
        std::vector<std::string> files;
    };
    const Layout layouts[] = {
        {"Z in two files, the later first", {zLast, n, zFirst, e}},
        {"all channels in one file, record by record", {all}},
        {"Z's records backwards", {e, zBackwards, n}},
    };
    // Each layout must give byte-identical output to the plain one-file-per-channel replay checked
    // above.
    for (const Layout& l : layouts) EXPECT_EQ(replay(l.files), frames) << l.what;
}

TEST(Replay, WhatCannotBeSentIsRefusedWithAReason)
{
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string file = writeOutOfRange(dir.path());
    const std::string none = dir.path() + "/none.mseed";
    // Each case is an input or a flag combination that the simulator must refuse before sending
    // anything.
    const Case cases[] = {
        {{"--replay", file, none}, "--replay: " + none + ": No such file or directory"},
        {{"--replay", dir.path()}, ": a folder, not a file"},
        {{"--replay", file, "--rate-code", "20"}, "--rate-code and --replay exclude each other"},
        {{"--replay", file, "--signal", "1=noise:1"}, "exclude each other"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{KALVEX_SIM_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--stdout");
        ChildProcess sim(args);
        // A refusal exits non-zero, names the reason on stderr and writes no frames to stdout.
        EXPECT_NE(sim.wait(10000), 0) << c.says;
        EXPECT_NE(sim.errText().find(c.says), std::string::npos) << sim.errText();
        // libmseed's own complaint, and its "Generic error", stay out of it.
        for (const char* never : {"Generic error", "Cannot open"})
            EXPECT_EQ(sim.errText().find(never), std::string::npos) << sim.errText();
        EXPECT_TRUE(sim.outText().empty()) << sim.outText();
    }
}

}  // namespace
}  // namespace kalvex
