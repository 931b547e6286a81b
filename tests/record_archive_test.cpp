#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "record_roundtrip.h"
#include "ring/ring.h"
#include "small_disk.h"

// The archive as the recorder finds it at a start, and what it makes of
// it: day files left torn or later in time by an earlier run, links
// planted in the tree, a disk that fills.
namespace kalvex::testing {
namespace {

const char* const kChannels[] = {"EHZ", "EHN", "EHE"};

std::vector<std::string> simAt(const char* time, int frames)
{
    return {"--fast", "--rate-code", "20",     "--frames", std::to_string(frames),
            "--date", "26-12-15",    "--time", time};
}

std::vector<std::vector<std::vector<std::int32_t>>> sentFrom(const char* time, int frames)
{
    sim::FrameConfig config;
    config.rateCode = 20;
    config.channels = 3;
    config.start = *sim::parseTime(time, {26, 12, 15, 12, 0, 0});
    return sentCounts(config, frames);
}

std::vector<char> contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
    int status = -1;
    std::string text;  // the recorder's stderr
};

// The recorder on four frames from `time` into `archive`, stopped by
// SIGTERM once the last channel's file holds `want` samples.
Outcome recordFrom(const std::string& archive, const char* time, std::size_t want)
{
    RecordSession s(simAt(time, 4), {"--flush-seconds", "1"}, archive);
    if (!s.recorder) return {-1, "no simulator"};
    const std::string last = s.file("EHE", "2026.349");
    if (!waitUntil([&] { return s.samplesIn(last) >= want; }, 30000))
        return {-1, "never " + std::to_string(want) + " samples: " + s.recorder->errText()};
    s.recorder->signal(SIGTERM);
    const int status = s.recorder->wait(10000);
    return {status, s.recorder->errText()};
}

std::string dayFile(const std::string& archive, const std::string& chan)
{
    return archive + "/2026/XX/KALVX/" + chan + ".D/XX.KALVX.00." + chan + ".D.2026.349";
}

// What libmseed reads in `records`, written one after the other to `path`.
ReadFile readRecords(const std::string& path, const std::vector<std::uint8_t>& records)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(records.data()),
               static_cast<std::streamsize>(records.size()));
    return readMseed(path);
}

// --ring DIR: the ring left behind holds every sample the archive does, at
// the same times, and a ring that cannot be opened ends the start.
TEST(RecorderArchive, TheRingHoldsTheArchivesSamples)
{
    ScratchDir dir;
    const std::string ringDir = dir.path() + "/ring";
    {
        RecordSession s(simAt("12:00:00", 6), {"--flush-seconds", "1", "--ring", ringDir});
        ASSERT_TRUE(s.recorder);
        ASSERT_TRUE(waitUntil([&] { return s.samplesIn(s.file("EHE", "2026.349")) >= 500; }, 30000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
        EXPECT_NE(s.recorder->errText().find(", ring "), std::string::npos)
            << s.recorder->errText();
        auto opened = ring::Ring::open(ringDir, std::uint64_t{1} << 30);
        ASSERT_TRUE(opened.ring) << opened.error;
        for (const char* chan : kChannels) {
            std::vector<std::uint8_t> records;
            for (std::uint64_t seq = opened.ring->oldest(); seq < opened.ring->next(); ++seq)
                if (const auto r = opened.ring->read(seq); r && r->id.channel == chan)
                    records.insert(records.end(), r->bytes.begin(), r->bytes.end());
            const ReadFile fromRing = readRecords(dir.path() + "/" + chan, records);
            const ReadFile fromArchive = readMseed(s.file(chan, "2026.349"));
            ASSERT_TRUE(fromRing.ok && fromArchive.ok) << fromRing.error << fromArchive.error;
            ASSERT_EQ(fromRing.traces.size(), 1u) << chan;
            ASSERT_EQ(fromArchive.traces.size(), 1u) << chan;
            EXPECT_EQ(fromRing.traces[0].start, fromArchive.traces[0].start) << chan;
            EXPECT_EQ(fromRing.traces[0].samples, fromArchive.traces[0].samples) << chan;
        }
    }
    // Where the ring's folder would be is a file: said, and nothing runs.
    std::ofstream(dir.path() + "/plain") << "x";
    RecordSession s(simAt("12:00:00", 2), {"--ring", dir.path() + "/plain/ring"});
    ASSERT_TRUE(s.recorder);
    EXPECT_EQ(s.recorder->wait(10000), 1);
    EXPECT_NE(s.recorder->errText().find("the ring cannot be used: "), std::string::npos)
        << s.recorder->errText();
}

// A power loss leaves a day file with a torn end: the next run cuts it back
// to its last whole record before appending, so everything after it reads.
TEST(RecorderArchive, ATornEndIsCutAndWhatFollowsReads)
{
    struct Case {
        const char* name;
        std::int64_t change;  // bytes off (< 0) or zeros on (> 0) the end
        std::size_t cut;
        bool lastRecordKept;
    };
    const Case cases[] = {
        {"a last record cut short", -100, 412, false},
        {"zeros beyond the last record", 1536, 1536, true},
    };
    const auto first = sentFrom("12:00:00", 4), second = sentFrom("12:01:00", 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string archive = dir.path() + "/archive";
        const Outcome one = recordFrom(archive, "12:00:00", 400);
        ASSERT_EQ(one.status, 0) << one.text;

        std::size_t kept[3] = {};
        for (int ch = 0; ch < 3; ++ch) {
            const std::string path = dayFile(archive, kChannels[ch]);
            const auto read = readMseed(path);
            ASSERT_TRUE(read.ok) << read.error;
            for (const auto& r : read.records) kept[ch] += r.samples.size();
            if (!c.lastRecordKept) kept[ch] -= read.records.back().samples.size();
            const auto size = fs::file_size(path);
            fs::resize_file(
                path, static_cast<std::uintmax_t>(static_cast<std::int64_t>(size) + c.change));
        }

        const Outcome two = recordFrom(archive, "12:01:00", kept[2] + 400);
        ASSERT_EQ(two.status, 0) << two.text;
        for (int ch = 0; ch < 3; ++ch) {
            const std::string path = dayFile(archive, kChannels[ch]);
            EXPECT_NE(two.text.find("cut " + std::to_string(c.cut) +
                                    " bytes of a torn record from the end of " + path),
                      std::string::npos)
                << two.text;
            const auto read = readMseed(path);
            ASSERT_TRUE(read.ok) << read.error;
            ASSERT_EQ(read.traces.size(), 2u);
            const auto before = framesOf(first, ch, 0, 4);
            EXPECT_EQ(read.traces[0].start, microsOf(2026, 349, 12, 0, 0));
            EXPECT_EQ(read.traces[0].samples,
                      std::vector<std::int32_t>(before.begin(),
                                                before.begin() + static_cast<long>(kept[ch])));
            EXPECT_EQ(read.traces[1].start, microsOf(2026, 349, 12, 1, 0));
            EXPECT_EQ(read.traces[1].samples, framesOf(second, ch, 0, 4));
        }
    }
}

// A restart with an earlier time (a digitizer clock set back) appends
// records that precede what the file holds: said, counted apart from gaps,
// and every sample kept.
TEST(RecorderArchive, AnEarlierRestartIsAnOverlapAndBothAreKept)
{
    ScratchDir dir;
    const std::string archive = dir.path() + "/archive";
    const Outcome one = recordFrom(archive, "12:01:00", 400);
    ASSERT_EQ(one.status, 0) << one.text;
    std::vector<std::vector<char>> firstBytes;
    for (const char* chan : kChannels) firstBytes.push_back(contents(dayFile(archive, chan)));

    const Outcome two = recordFrom(archive, "12:00:00", 800);
    ASSERT_EQ(two.status, 0) << "an overlap loses nothing: " << two.text;
    EXPECT_NE(two.text.find("overlaps 3, errors 0"), std::string::npos) << two.text;
    EXPECT_NE(two.text.find("gaps 0"), std::string::npos) << two.text;
    const auto early = sentFrom("12:00:00", 4), late = sentFrom("12:01:00", 4);
    for (int ch = 0; ch < 3; ++ch) {
        const std::string path = dayFile(archive, kChannels[ch]);
        EXPECT_NE(two.text.find("overlap: records from 2026-12-15T12:00:00.000000Z go into " +
                                path + ", which holds records up to 2026-12-15T12:01:04.000000Z"),
                  std::string::npos)
            << two.text;
        const auto now = contents(path);
        const auto& was = firstBytes[static_cast<std::size_t>(ch)];
        ASSERT_GT(now.size(), was.size());
        EXPECT_TRUE(std::equal(was.begin(), was.end(), now.begin()));
        const auto read = readMseed(path);
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 2u);
        EXPECT_EQ(read.traces[0].start, microsOf(2026, 349, 12, 0, 0));
        EXPECT_EQ(read.traces[0].samples, framesOf(early, ch, 0, 4));
        EXPECT_EQ(read.traces[1].start, microsOf(2026, 349, 12, 1, 0));
        EXPECT_EQ(read.traces[1].samples, framesOf(late, ch, 0, 4));
    }

    // After the last record's end is no overlap.
    const Outcome three = recordFrom(archive, "12:02:00", 1200);
    ASSERT_EQ(three.status, 0) << three.text;
    EXPECT_EQ(three.text.find("overlap:"), std::string::npos) << three.text;
}

// Whoever may add an entry to the archive tree gets no write through it
// into a file elsewhere; the root itself is the operator's to choose.
TEST(RecorderArchive, NothingIsWrittenThroughALinkInTheTree)
{
    struct Case {
        const char* name;
        const char* link;    // made in the archive, to `target`
        const char* target;  // "victim" (a file) or "elsewhere" (a folder)
        bool refused;        // the link's path named in a refusal, records lost
    };
    const Case cases[] = {
        {"the start-up probe's old name", ".kalvex_record_probe", "victim", false},
        {"a day file", "2026/XX/KALVX/EHZ.D/XX.KALVX.00.EHZ.D.2026.349", "victim", true},
        {"a folder", "2026", "elsewhere", true},
        {"the root itself", "", "elsewhere", false},
    };
    const std::string victimText = "a file of the recorder's user\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string victim = dir.path() + "/victim", elsewhere = dir.path() + "/elsewhere";
        std::ofstream(victim) << victimText;
        fs::create_directories(elsewhere);
        const std::string archive = dir.path() + "/archive";
        const std::string link = *c.link ? archive + "/" + c.link : archive;
        fs::create_directories(fs::path(link).parent_path());
        fs::create_symlink(dir.path() + "/" + c.target, link);

        RecordSession s(simAt("12:00:00", 4), {"--flush-seconds", "1"}, archive);
        ASSERT_TRUE(s.recorder);
        if (c.refused) {
            EXPECT_TRUE(
                s.recorder->waitForOutput("refused " + link + ": it is a symbolic link", 30000))
                << s.recorder->errText();
        } else {
            EXPECT_TRUE(
                waitUntil([&] { return s.samplesIn(s.file("EHE", "2026.349")) >= 300; }, 30000))
                << s.recorder->errText();
        }
        s.recorder->signal(SIGTERM);
        EXPECT_EQ(s.recorder->wait(10000), c.refused ? 3 : 0) << s.recorder->errText();
        EXPECT_EQ(contents(victim), std::vector<char>(victimText.begin(), victimText.end()));
        EXPECT_TRUE(fs::is_symlink(link)) << "the link is left for the operator";
        if (c.refused) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

// Records the full queue dropped are lost even when the disk takes the
// rest before the stop: the exit status says so.
TEST(RecorderArchive, RecordsDroppedInTheRunMeanAFailedExit)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
    ScratchDir outer;
    const std::string disk = outer.path() + "/disk";
    // Room for the queue's hour at 100 sps (under 12 MB) once the filler goes.
    SmallDisk small(disk, "24m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string filler = disk + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        const std::vector<char> block(4096, 'x');
        while (f.write(block.data(), block.size())) {
        }
    }
    // Full-scale noise: about 100 samples a record, so 9000 frames make more
    // records than the queue holds.
    std::vector<std::string> sim = simAt("12:00:00", 9000);
    for (const char* wave : {"1=noise:10", "2=noise:10", "3=noise:10"}) {
        sim.push_back("--signal");
        sim.push_back(wave);
    }
    RecordSession s(sim, {"--flush-seconds", "3600"}, disk + "/archive");
    ASSERT_TRUE(s.recorder);
    ASSERT_TRUE(s.recorder->waitForOutput("No space left on device", 30000))
        << s.recorder->errText();
    ASSERT_TRUE(s.recorder->waitForOutput("LOST: the write queue is full", 120000))
        << s.recorder->errText();
    fs::remove(filler);
    ASSERT_TRUE(s.recorder->waitForOutput("writing again", 30000)) << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    EXPECT_EQ(s.recorder->wait(30000), 3) << s.recorder->errText();
    EXPECT_NE(s.recorder->errText().find("records dropped while the archive could not be written"),
              std::string::npos)
        << s.recorder->errText();
    for (const char* chan : kChannels) {
        const auto read = readMseed(s.file(chan, "2026.349"));
        EXPECT_TRUE(read.ok) << read.error;
    }
}

}  // namespace
}  // namespace kalvex::testing
