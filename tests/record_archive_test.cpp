#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>

#include "record_roundtrip.h"
#include "ring/layout.h"
#include "ring/ring.h"
#include "ring/room.h"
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
// the same times.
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
        auto opened = ring::Ring::open(ringDir, "XX.KALVX.00.ring", std::uint64_t{1} << 30);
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
}

constexpr std::int64_t kSecond = 1'000'000;

// Every sample of `frames` frames the line sent from the first one recorded
// (the line's first frame, which tells the rate, or the one after it) on,
// in records that each follow on from the one before. Record by record, as
// libmseed reads them: its trace joining reallocates per record, which is
// slow on a day file of tens of thousands.
void expectEveryFrame(const std::string& path,
                      const std::vector<std::vector<std::vector<std::int32_t>>>& sent, int ch,
                      int frames, std::int64_t firstFrameAt)
{
    std::vector<std::int32_t> samples;
    std::int64_t first = 0;
    double rate = 0;
    MSRecord* msr = nullptr;
    int status = MS_NOERROR;
    bool follows = true;
    while ((status = ms_readmsr(&msr, path.c_str(), 0, nullptr, nullptr, 1, 1, 0)) == MS_NOERROR) {
        if (samples.empty()) {
            first = msr->starttime;
            rate = msr->samprate;
        }
        const double at = static_cast<double>(first) +
                          static_cast<double>(samples.size()) * 1e6 / (rate > 0 ? rate : 1);
        follows = follows && std::abs(static_cast<double>(msr->starttime) - at) < 5e5 / rate;
        const auto* s = static_cast<const std::int32_t*>(msr->datasamples);
        samples.insert(samples.end(), s, s + msr->numsamples);
    }
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    ASSERT_EQ(status, MS_ENDOFFILE) << path << ": " << ms_errorstr(status);
    EXPECT_TRUE(follows) << path << ": a gap or an overlap";
    const std::int64_t frame = (first - firstFrameAt) / kSecond;
    ASSERT_TRUE(frame == 0 || frame == 1) << path << " starts at frame " << frame;
    EXPECT_EQ(samples, framesOf(sent, ch, static_cast<int>(frame), frames)) << path;
}

std::string dayFileOf(const std::string& archive, const std::string& station,
                      const std::string& chan, const char* yearDoy = "2026.349")
{
    return archive + "/2026/XX/" + station + "/" + chan + ".D/XX." + station + ".00." + chan +
           ".D." + yearDoy;
}

// Whatever keeps the ring from being used costs the live outputs and never
// the recording: it is said, the archive records every frame, the summary
// says the live outputs were off, and a clean stop is a success.
TEST(RecorderArchive, ARingThatCannotBeUsedTurnsOnlyTheLiveOutputsOff)
{
    struct Case {
        const char* name;
        // Readies the ring's place in `dir`; the options that point at it.
        std::function<std::vector<std::string>(const std::string& dir,
                                               std::unique_ptr<ring::Ring>& held)>
            prepare;
        const char* why;
        bool needsRoot;
    };
    const Case cases[] = {
        {"its folder is a file",
         [](const std::string& dir, std::unique_ptr<ring::Ring>&) {
             std::ofstream(dir + "/plain") << "x";
             return std::vector<std::string>{"--ring", dir + "/plain/ring"};
         },
         "cannot make folder", false},
        {"another recorder holds it",
         [](const std::string& dir, std::unique_ptr<ring::Ring>& held) {
             auto opened = ring::Ring::open(dir + "/archive/.ring", "XX.KALVX.00.ring", 8 << 20);
             held = std::move(opened.ring);
             return std::vector<std::string>{};
         },
         "is in use: another recorder holds its lock", false},
        {"not a ring",
         [](const std::string& dir, std::unique_ptr<ring::Ring>&) {
             fs::create_directories(dir + "/archive/.ring");
             std::ofstream(dir + "/archive/.ring/XX.KALVX.00.ring") << std::string(9000, 'r');
             return std::vector<std::string>{};
         },
         "is not a ring file", false},
        {"no room on its disk",
         [](const std::string& dir, std::unique_ptr<ring::Ring>&) {
             return std::vector<std::string>{"--ring", dir + "/archive/small/ring"};
         },
         "no room for", true},
    };
    const auto sent = sentFrom("12:00:00", 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped '%s': needs root to mount a small filesystem\n", c.name);
            continue;
        }
        ScratchDir dir;
        const std::string archive = dir.path() + "/archive";
        std::optional<SmallDisk> small;
        if (c.needsRoot) {
            small.emplace(archive + "/small", "3m");
            if (!small->mounted()) continue;
        }
        std::unique_ptr<ring::Ring> held;
        std::vector<std::string> options = c.prepare(dir.path(), held);
        for (const char* o :
             {"--flush-seconds", "1", "--seedlink", "0", "--datalink", "127.0.0.1:9"})
            options.push_back(o);
        RecordSession s(simAt("12:00:00", 4), options, archive);
        ASSERT_TRUE(s.recorder);
        ASSERT_TRUE(waitUntil([&] { return s.samplesIn(s.file("EHE", "2026.349")) >= 300; }, 30000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        EXPECT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
        const std::string text = s.recorder->errText();
        const auto said = text.find("the ring cannot be used: ");
        ASSERT_NE(said, std::string::npos) << text;
        const std::string line = text.substr(said, text.find('\n', said) - said);
        EXPECT_NE(line.find(c.why), std::string::npos) << line;
        EXPECT_NE(line.find("; the live outputs (SeedLink, DataLink) are off, the archive records"),
                  std::string::npos)
            << line;
        EXPECT_EQ(text.find("serving SeedLink"), std::string::npos) << text;
        EXPECT_EQ(text.find("uplink"), std::string::npos) << text;
        EXPECT_NE(
            text.find("; the live outputs (SeedLink, DataLink) were off: the ring cannot be used"),
            std::string::npos)
            << text;
        for (int ch = 0; ch < 3; ++ch)
            expectEveryFrame(s.file(kChannels[ch], "2026.349"), sent, ch, 4,
                             microsOf(2026, 349, 12, 0, 0));
    }
}

// Two recorders on one archive, each with its own station and SeedLink
// server: each keeps a ring of its own, named by its codes. The one ring
// the folder held before is taken over by the station whose records it
// holds, so its clients' numbers go on, and left alone by the other.
TEST(RecorderArchive, RecordersSharingAnArchiveEachKeepTheirOwnRing)
{
    ScratchDir dir;
    const std::string archive = dir.path() + "/archive";
    const std::string rings = archive + "/.ring";
    constexpr std::uint64_t kBefore = 5;
    {
        auto opened = ring::Ring::open(rings, ring::layout::kFormerFileName, 8 << 20);
        ASSERT_TRUE(opened.ring) << opened.error;
        std::array<std::uint8_t, ring::kRecordBytes> bytes{};
        for (std::uint64_t i = 0; i < kBefore; ++i)
            opened.ring->append({"XX", "HILL1", "00", "EHZ"}, 0, 1, bytes);
    }
    const auto options = [](const char* station) {
        return std::vector<std::string>{"--flush-seconds", "1",          "--station",
                                        station,           "--seedlink", "0"};
    };
    RecordSession two(simAt("12:00:00", 6), options("HILL2"), archive);
    ASSERT_TRUE(two.recorder);
    ASSERT_TRUE(two.recorder->waitForOutput("serving SeedLink", 30000)) << two.recorder->errText();
    RecordSession one(simAt("12:00:00", 6), options("HILL1"), archive);
    ASSERT_TRUE(one.recorder);
    for (const char* station : {"HILL1", "HILL2"})
        ASSERT_TRUE(waitUntil(
            [&] {
                return (station[4] == '1' ? one : two)
                           .samplesIn(dayFileOf(archive, station, "EHE")) >= 500;
            },
            30000))
            << one.recorder->errText() << two.recorder->errText();
    one.recorder->signal(SIGTERM);
    two.recorder->signal(SIGTERM);
    ASSERT_EQ(one.recorder->wait(10000), 0) << one.recorder->errText();
    ASSERT_EQ(two.recorder->wait(10000), 0) << two.recorder->errText();

    EXPECT_NE(one.recorder->errText().find("the ring: took over " + rings + "/kalvex.ring as " +
                                           rings + "/XX.HILL1.00.ring"),
              std::string::npos)
        << one.recorder->errText();
    EXPECT_EQ(two.recorder->errText().find("took over"), std::string::npos)
        << two.recorder->errText();
    EXPECT_FALSE(fs::exists(rings + "/kalvex.ring"));
    const auto sent = sentFrom("12:00:00", 6);
    for (const auto& [station, session] :
         {std::pair<std::string, RecordSession*>{"HILL1", &one}, {"HILL2", &two}}) {
        SCOPED_TRACE(station);
        const std::string text = session->recorder->errText();
        EXPECT_NE(text.find("serving SeedLink on 127.0.0.1:"), std::string::npos) << text;
        EXPECT_NE(text.find(") in " + rings + "/XX." + station + ".00.ring, next "),
                  std::string::npos)
            << text;
        auto opened = ring::Ring::open(rings, "XX." + station + ".00.ring", 8 << 20);
        ASSERT_TRUE(opened.ring) << opened.error;
        const ring::Ring& ring = *opened.ring;
        EXPECT_EQ(ring.oldest(), 1u);
        const std::uint64_t own = station == "HILL1" ? kBefore + 1 : 1;
        EXPECT_GT(ring.next(), own + 3) << "records of its own after those from before";
        for (std::uint64_t seq = ring.oldest(); seq < ring.next(); ++seq) {
            const auto r = ring.read(seq);
            if (!r) continue;  // numbers a restart passed over
            EXPECT_EQ(r->id.station, station) << seq;
            if (seq < own) {
                EXPECT_EQ(r->start, 0) << "from before, under its number";
            }
        }
        for (int ch = 0; ch < 3; ++ch)
            expectEveryFrame(dayFileOf(archive, station, kChannels[ch]), sent, ch, 6,
                             microsOf(2026, 349, 12, 0, 0));
    }
}

// On a 40 MiB disk the ring of a 1 GiB --ring-size is made a quarter of
// what is free, its blocks taken, and a run that fills most of the disk
// keeps every sample in the archive.
TEST(RecorderArchive, OnASmallDiskTheRingIsMadeToFitAndTheArchiveKeepsEverything)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
    ScratchDir outer;
    const std::string disk = outer.path() + "/disk";
    SmallDisk small(disk, "40m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    constexpr int kFrames = 1500;
    const std::vector<std::string> sim = {
        "--fast", "--rate-code", "255",    "--frames", std::to_string(kFrames),
        "--date", "26-12-15",    "--time", "12:00:00"};
    // The line falling silent says the simulator has sent them all.
    RecordSession s(sim, {"--seedlink", "0", "--flush-seconds", "1", "--silence", "5"},
                    disk + "/a");
    ASSERT_TRUE(s.recorder);
    ASSERT_TRUE(s.recorder->waitForOutput("no frame for ", 240000)) << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(30000), 0) << s.recorder->errText();
    const std::string text = s.recorder->errText();
    EXPECT_EQ(text.find("LOST"), std::string::npos) << text;
    const std::string ringFile = disk + "/a/.ring/XX.KALVX.00.ring";
    EXPECT_NE(
        text.find("free, and a ring takes at most a quarter of it: " + ringFile + " is made "),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("not the 1 GiB --ring-size asks"), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(::stat(ringFile.c_str(), &info), 0);
    EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512,
              static_cast<std::uint64_t>(info.st_size))
        << "its room taken, not sparse";
    EXPECT_LE(4 * info.st_size, 40 << 20);
    EXPECT_NE(text.find("records (" + ring::sizeText(static_cast<std::uint64_t>(info.st_size)) +
                        ") in " + ringFile),
              std::string::npos)
        << text;

    sim::FrameConfig config;
    config.rateCode = 255;
    config.channels = 3;
    config.start = {26, 12, 15, 12, 0, 0};
    const auto sent = sentCounts(config, kFrames);
    const char* names[] = {"GHZ", "GHN", "GHE"};
    for (int ch = 0; ch < 3; ++ch)
        expectEveryFrame(s.file(names[ch], "2026.349"), sent, ch, kFrames,
                         microsOf(2026, 349, 12, 0, 0));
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
