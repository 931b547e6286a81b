/*
 * Exercises the Mini-SEED packer and the recorder end to end: samples go in, 512-byte Steim-2
 * records come out, and readMseed reads the written files back for comparison with what was sent.
 * The packer test feeds one trace in growing pieces and checks sample values and each record's
 * start time. The recorder tests build a Rig, which wires an Archive and a Recorder onto one
 * scratch directory and one message list. They hand it wire-layout blocks with frame headers or
 * host arrival times, then call flush and sync before reading the SDS day files. Cases cover
 * channel sets, lost frames as gaps, midnight splits and host-time fallback for an impossible
 * header.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "archive/archive.h"
#include "archive/sds.h"
#include "fakes/frame_headers.h"
#include "mseed_reader.h"
#include "platform/mseed_packer.h"
#include "record/recorder.h"
#include "scratch_dir.h"

namespace kalvex::record {
namespace {

namespace fs = std::filesystem;
using testing::readMseed;

using TempDir = testing::ScratchDir;

// Microseconds since 1970-01-01 for a UTC civil time, with the days counted by daysFromCivil; for
// example, 12:00:00 adds 43200 s to the day's start.
std::int64_t at(CivilDate date, int hour, int minute, int second)
{
    return (daysFromCivil(date) * 86400 + hour * 3600 + minute * 60 + second) * kMicrosPerSecond;
}

std::vector<std::int32_t> signal(const std::string& kind, std::size_t n, unsigned seed)
{
    std::vector<std::int32_t> s(n);
    std::mt19937 rng(seed);
    // The bounds are the signed 24-bit range, the span of one sample in the wire's three bytes.
    std::uniform_int_distribution<std::int32_t> any(-8388608, 8388607);
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "noise") s[i] = any(rng);
        // Full-scale swings: the largest differences Steim-2 must hold.
        else if (kind == "extremes")
            s[i] = i % 2 ? 8388607 : -8388608;
        else
            s[i] = static_cast<std::int32_t>(4e6 * std::sin(0.01 * static_cast<double>(i)));
    }
    return s;
}

// The cases cover a trace far shorter than a record (7 samples at 1 sps), a long smooth one,
// full-range noise at 1275 sps and alternating full-scale extremes.
TEST(MseedPacker, RecordsReadBackAsTheSamplesGiven)
{
    struct Case {
        int rate;
        const char* kind;
        std::size_t samples;
    };
    const Case cases[] = {
        {1, "sine", 7},
        {100, "sine", 1000},
        {1275, "noise", 3000},
        {5, "extremes", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + c.kind);
        TempDir dir;
        const std::string path = dir.path() + "/out.mseed";
        std::ofstream file(path, std::ios::binary);
        auto packer = makeMseedPacker();
        const std::int64_t start = at({2026, 12, 15}, 12, 0, 0);
        packer->begin({"XX", "KALVX", "00", "EHZ"}, start, c.rate);
        const auto samples = signal(c.kind, c.samples, 7);
        int records = 0;
        // Each record handed out must be exactly 512 bytes; it is appended to the file and
        // counted.
        const TracePacker::RecordHandler write = [&](std::span<const std::uint8_t> r) {
            ASSERT_EQ(r.size(), 512u);
            file.write(reinterpret_cast<const char*>(r.data()), 512);
            ++records;
        };
        // Handed over in uneven pieces, as frames and flushes cut them.
        std::size_t done = 0;
        // Piece sizes run 1, 4, 13, 40, 121 and so on, and the last is cut to what remains, so 7
        // samples go as 1, 4 and 2.
        for (std::size_t piece = 1; done < samples.size(); piece = piece * 3 + 1) {
            const std::size_t n = std::min(piece, samples.size() - done);
            packer->append(std::span(samples).subspan(done, n));
            // Packing without the final flag after every append lets records leave mid-stream; the
            // final pack(true) must leave nothing held, which held() confirms.
            packer->pack(false, write);
            done += n;
        }
        packer->pack(true, write);
        EXPECT_EQ(packer->held(), 0);
        file.close();

        const auto read = readMseed(path);
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 1u);
        EXPECT_EQ(read.traces[0].source, "XX_KALVX_00_EHZ");
        EXPECT_EQ(read.traces[0].start, start);
        EXPECT_EQ(read.traces[0].rate, c.rate);
        EXPECT_EQ(read.traces[0].samples, samples);
        // Every record starts at its first sample's own time; within one pack
        // call libmseed steps it in floating point, to a microsecond.
        std::int64_t k = 0;
        for (const auto& r : read.records) {
            EXPECT_EQ(r.length, 512);
            EXPECT_EQ(r.encoding, DE_STEIM2);
            // The expected offset is k/rate seconds rounded to the nearest microsecond: adding
            // rate before dividing by 2*rate adds half a step. At 1275 sps, k = 1 gives
            // 2001275/2550 = 784. The 1 us tolerance absorbs libmseed's floating-point stepping.
            EXPECT_NEAR(static_cast<double>(r.start - start),
                        static_cast<double>((k * 2'000'000 + c.rate) / (2 * c.rate)), 1.0)
                << k;
            k += static_cast<std::int64_t>(r.samples.size());
        }
    }
}

// Blocks in the wire's layout from per-channel counts.
std::vector<std::uint8_t> block(const std::vector<std::vector<std::int32_t>>& channels)
{
    std::vector<std::uint8_t> out;
    // Samples are interleaved by index: sample j of every channel in turn, then j + 1. Every
    // channel must hold at least as many samples as the first.
    for (std::size_t j = 0; j < channels[0].size(); ++j)
        for (const auto& ch : channels) {
            // Offset binary: adding 2^23 maps -8388608 to 0 and 8388607 to 0xFFFFFF.
            const auto code = static_cast<std::uint32_t>(ch[j] + 8388608);
            // Three bytes, least significant first.
            out.push_back(static_cast<std::uint8_t>(code));
            out.push_back(static_cast<std::uint8_t>(code >> 8));
            out.push_back(static_cast<std::uint8_t>(code >> 16));
        }
    return out;
}

using testing::headerAt;

// Members are built in declaration order, so dir and messages exist before the archive and
// recorder that use the directory path and capture the message list. Destruction runs the other
// way, recorder before archive. Both report into the same messages, so tests see their notes in
// one sequence.
struct Rig {
    explicit Rig(ChannelSet set, ClockSource clock = ClockSource::Digitizer)
        : set(set),
          archive(makePosixFileSink(dir.path()), 1000,
                  [&](const std::string& m) { messages.push_back(m); }),
          recorder({dir.path(), {}, set, clock}, makeMseedPacker, archive,
                   [&](const std::string& m) { messages.push_back(m); })
    {
    }
    void frame(std::span<const std::uint8_t> block, const FrameHeader& header,
               const Arrival& arrival)
    {
        // Every frame is passed with the rig's own channel set.
        recorder.frame(block, set, header, arrival);
    }
    // The SDS day file for this station and channel that holds time t.
    std::string path(const std::string& chan, std::int64_t t) const
    {
        return sdsPath(dir.path(), "XX", "KALVX", "00", chan, t);
    }
    ChannelSet set;
    TempDir dir;
    std::vector<std::string> messages;
    Archive archive;
    Recorder recorder;
};

TEST(Recorder, CountsPerChannelLandInTheirDayFiles)
{
    // Each set is paired with how many channels it carries; channels past that count must leave no
    // file.
    const std::pair<ChannelSet, int> sets[] = {
        {ChannelSet::Ch1Ch2Ch3, 3}, {ChannelSet::Ch1Ch2, 2}, {ChannelSet::Ch1Only, 1}};
    for (const auto& [set, carried] : sets) {
        SCOPED_TRACE(carried);
        Rig rig(set);
        const int rate = 100;
        const std::int64_t t0 = at({2026, 12, 15}, 12, 0, 0);
        std::vector<std::vector<std::int32_t>> all(static_cast<std::size_t>(carried));
        for (int f = 0; f < 5; ++f) {
            std::vector<std::vector<std::int32_t>> frame;
            for (int c = 0; c < carried; ++c) {
                // Channel 1 gets noise and the others get extremes, each seeded by frame and
                // channel, so a swapped or repeated channel shows as a mismatch.
                frame.push_back(signal(c == 1 ? "noise" : "extremes", rate, 10 * f + c));
                auto& a = all[static_cast<std::size_t>(c)];
                a.insert(a.end(), frame.back().begin(), frame.back().end());
            }
            // Header times are one second apart and the arrival is 0, so under the digitizer clock
            // the five frames join into one run.
            rig.frame(block(frame), headerAt(t0 + f * kMicrosPerSecond, 20), 0);
        }
        // Flush and sync both come before any file is read, the recorder's first so its last
        // samples reach the archive before it is synced.
        rig.recorder.flush();
        ASSERT_TRUE(rig.archive.sync());
        const char* names[] = {"EHZ", "EHN", "EHE"};
        for (int c = 0; c < 3; ++c) {
            const std::string path = rig.path(names[c], t0);
            if (c >= carried) {
                EXPECT_FALSE(fs::exists(path));
                continue;
            }
            const auto read = readMseed(path);
            ASSERT_TRUE(read.ok) << read.error;
            ASSERT_EQ(read.traces.size(), 1u);
            EXPECT_EQ(read.traces[0].start, t0);
            EXPECT_EQ(read.traces[0].samples, all[static_cast<std::size_t>(c)]);
        }
        // Back-to-back frames must count no gap.
        EXPECT_EQ(rig.recorder.counts().gaps, 0u);
    }
}

TEST(Recorder, LostFramesShowAsGapsOfTheirLength)
{
    Rig rig(ChannelSet::Ch1Only);
    const std::int64_t t0 = at({2026, 12, 15}, 12, 0, 0);
    const int seconds[] = {0, 1, 4, 5};  // frames 2 and 3 lost
    for (const int s : seconds)
        rig.frame(block({signal("sine", 5, 1)}), headerAt(t0 + s * kMicrosPerSecond, 1), 0);
    rig.recorder.flush();
    ASSERT_TRUE(rig.archive.sync());
    const auto read = readMseed(rig.path("MHZ", t0));
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.traces.size(), 2u);
    EXPECT_EQ(read.traces[0].start, t0);
    EXPECT_EQ(read.traces[0].samples.size(), 10u);
    EXPECT_EQ(read.traces[1].start, t0 + 4 * kMicrosPerSecond);
    EXPECT_EQ(read.traces[1].samples.size(), 10u);
    // The two-second hole is counted once, as one gap.
    EXPECT_EQ(rig.recorder.counts().gaps, 1u);
}

TEST(Recorder, NoRecordSpansMidnight)
{
    // Under the host clock the headers' own times are not used, so headerAt(0, 255) serves for
    // every frame; times come from arrivals.
    Rig rig(ChannelSet::Ch1Only, ClockSource::Host);
    const std::int64_t midnight = at({2026, 12, 16}, 0, 0, 0);
    // Host-timed blocks that straddle midnight by half a second.
    const std::int64_t first = midnight - 2 * kMicrosPerSecond - 500000;
    std::vector<std::int32_t> all;
    for (int f = 0; f < 4; ++f) {
        const auto s = signal("noise", 1275, f);
        all.insert(all.end(), s.begin(), s.end());
        // Each frame's last byte comes its line time after its second.
        rig.frame(block({s}), headerAt(0, 255),
                  first + (f + 1) * kMicrosPerSecond + lineMicros(kSyncWait + 3 * 1275));
    }
    rig.recorder.flush();
    ASSERT_TRUE(rig.archive.sync());
    // midnight - 1 names the earlier day's file, and midnight names the new day's file.
    const auto before = readMseed(rig.path("GHZ", midnight - 1));
    const auto after = readMseed(rig.path("GHZ", midnight));
    ASSERT_TRUE(before.ok && after.ok);
    // No record in the old file may reach midnight, and none in the new file may start before it.
    for (const auto& r : before.records) EXPECT_LT(r.end, midnight);
    for (const auto& r : after.records) EXPECT_GE(r.start, midnight);
    ASSERT_EQ(before.traces.size(), 1u);
    ASSERT_EQ(after.traces.size(), 1u);
    // Joined back together, the two days' samples must be exactly what was sent, none lost or
    // doubled at the split.
    std::vector<std::int32_t> joined = before.traces[0].samples;
    joined.insert(joined.end(), after.traces[0].samples.begin(), after.traces[0].samples.end());
    EXPECT_EQ(joined, all);
    // Sample 638 of the block that began half a second before midnight.
    EXPECT_EQ(after.traces[0].start, midnight + 392);
    EXPECT_EQ(rig.recorder.counts().gaps, 0u);
}

TEST(Recorder, ABlockFromMidnightOpensTheNewDayFile)
{
    Rig rig(ChannelSet::Ch1Only);
    const std::int64_t midnight = at({2026, 12, 16}, 0, 0, 0);
    // Header times run from 2 s before midnight to 1 s after; the block stamped exactly midnight
    // begins the new file at midnight.
    for (int f = -2; f < 2; ++f)
        rig.frame(block({signal("sine", 100, 1)}), headerAt(midnight + f * kMicrosPerSecond, 20),
                  0);
    rig.recorder.flush();
    ASSERT_TRUE(rig.archive.sync());
    const auto before = readMseed(rig.path("EHZ", midnight - 1));
    const auto after = readMseed(rig.path("EHZ", midnight));
    ASSERT_TRUE(before.ok && after.ok);
    ASSERT_EQ(before.traces.size(), 1u);
    ASSERT_EQ(after.traces.size(), 1u);
    EXPECT_EQ(before.traces[0].samples.size(), 200u);
    EXPECT_EQ(after.traces[0].start, midnight);
    EXPECT_EQ(after.traces[0].samples.size(), 200u);
}

TEST(Recorder, AnImpossibleHeaderIsTimedByTheHostWithOneWarning)
{
    Rig rig(ChannelSet::Ch1Only);
    FrameHeader bad = headerAt(0, 1);
    // Month 0 makes the header time impossible, so each frame falls back to its host arrival.
    bad.month = 0;
    const std::int64_t host = at({2026, 12, 15}, 8, 0, 0);
    for (int f = 0; f < 3; ++f)
        rig.frame(block({signal("sine", 5, 1)}), bad, host + f * kMicrosPerSecond);
    rig.recorder.flush();
    ASSERT_TRUE(rig.archive.sync());
    // Each of the three frames is counted as a fallback, yet only one warning is posted.
    EXPECT_EQ(rig.recorder.counts().timeFallbacks, 3u);
    // The channels, then the one warning.
    ASSERT_EQ(rig.messages.size(), 2u);
    EXPECT_EQ(rig.messages[0], "channels XX.KALVX.00.MHZ at 5 sps");
    const auto read = readMseed(rig.path("MHZ", host));
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.traces.size(), 1u);
    // The fallback start is the arrival less one second and less the block's line time: the sync
    // wait plus 5 samples of 3 bytes.
    EXPECT_EQ(read.traces[0].start, host - kMicrosPerSecond - lineMicros(kSyncWait + 3 * 5));
    EXPECT_EQ(read.traces[0].samples.size(), 15u);
}

}  // namespace
}  // namespace kalvex::record
