// The recorder's session over the fake port, a scheduler and timers turned
// by hand and a disk in memory: what the program does between its start
// and its exit status, without Qt.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "archive/sds.h"
#include "fakes/fakes.h"
#include "fakes/frame_headers.h"
#include "fakes/memory_sink.h"
#include "mseed_reader.h"
#include "platform/mseed_packer.h"
#include "record/recorder_session.h"
#include "ring/ring.h"
#include "scratch_dir.h"

namespace kalvex::record {
namespace {

using namespace std::chrono_literals;
using testing::frame;

// Every timer runs when its period comes round, earliest first.
class ManualTimers final : public Timers {
public:
    void every(std::chrono::milliseconds period, std::function<void()> task) override
    {
        timers_.push_back({period, period, std::move(task)});
    }
    void advance(std::chrono::milliseconds by)
    {
        const auto end = now_ + by;
        for (;;) {
            Timer* next = nullptr;
            for (Timer& t : timers_)
                if (t.due <= end && (!next || t.due < next->due)) next = &t;
            if (!next) break;
            now_ = next->due;
            next->due += next->period;
            next->task();
        }
        now_ = end;
    }
    std::chrono::milliseconds now() const { return now_; }

private:
    struct Timer {
        std::chrono::milliseconds period, due;
        std::function<void()> task;
    };
    std::vector<Timer> timers_;
    std::chrono::milliseconds now_{0};
};

// Noon of 2015-03-15 on the host's clock; the fake frames' headers say that
// day too.
const std::int64_t kStart = (daysFromCivil({2015, 3, 15}) * 86400 + 43200) * kMicrosPerSecond;

// A stream kept in memory.
struct Captured {
    Captured() : out(open_memstream(&text, &size)) {}
    ~Captured()
    {
        std::fclose(out);
        std::free(text);
    }
    std::string all()
    {
        std::fflush(out);
        return std::string(text, size);
    }
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out;
};

struct SessionRig {
    // The operator gives the set the fake frames carry, unless a test says
    // otherwise.
    explicit SessionRig(int flushSeconds = 10,
                        LineChecks checks = {"/dev/fake1", ChannelSet::Ch1Ch2Ch3,
                                             60 * kMicrosPerSecond},
                        ClockSource clock = ClockSource::Digitizer)
        : console(captured.out, false),
          session({"/archive", {}, ChannelSet::Ch1Ch2Ch3, clock}, flushSeconds,
                  {port, scheduler, watch, timers, std::make_unique<testing::MemorySink>(disk),
                   makeMseedPacker,
                   [this] {
                       return kStart +
                              std::chrono::duration_cast<std::chrono::microseconds>(timers.now())
                                  .count();
                   },
                   [this](int status) { quits.push_back(status); }},
                  console, std::move(checks))
    {
    }
    void start()
    {
        session.start();
        scheduler.drain();
    }
    // Frames at 100 sps, one second apart from 12:00:`from`, their samples
    // steady so that a record holds a frame's.
    void feed(int from, int count)
    {
        for (int s = from; s < from + count; ++s) {
            port.feed(frame(20, 12, 0, static_cast<std::uint8_t>(s),
                            std::vector<std::uint8_t>(900, 0x80)));
            scheduler.drain();
        }
    }
    std::string said() { return captured.all(); }
    std::size_t records() const
    {
        std::size_t n = 0;
        for (const auto& [path, bytes] : disk.files) n += bytes.size() / kRecordLength;
        return n;
    }

    Captured captured;
    Console console;
    testing::FakePort port;
    testing::ManualScheduler scheduler;
    testing::FakeDeviceWatch watch;
    ManualTimers timers;
    testing::MemoryDisk disk;
    std::vector<int> quits;
    RecorderSession session;
};

// Every frame is recorded, the port's first too once the spacing proved it
// (in records of its own, written at once); the others are written out at
// the flush interval; all are counted in the status line.
TEST(RecorderSession, FramesGoToTheArchiveAndTheStatusLine)
{
    SessionRig rig;
    rig.session.setShareFigures([] {
        return std::vector<ShareFigures>{{"/run/share", 9, 1, 2, 3}};
    });
    EXPECT_FALSE(rig.session.deviceReady());
    rig.start();
    EXPECT_TRUE(rig.session.deviceReady());
    rig.feed(0, 4);
    EXPECT_EQ(rig.port.written, ">>");  // the open, then reading starts
    EXPECT_EQ(rig.records(), 3u) << "the first frame's, and no other is full after four seconds";

    rig.timers.advance(10s);
    EXPECT_EQ(rig.disk.files.size(), 3u);
    EXPECT_EQ(rig.records(), 6u) << "the flush writes each trace's partial record";
    const std::string before = rig.said();
    EXPECT_NE(before.find("channels XX.KALVX.00.EHZ, EHN, EHE at 100 sps"), std::string::npos)
        << before;
    EXPECT_EQ(before.find("frames 4"), std::string::npos) << "no status line before a minute";

    rig.timers.advance(50s);
    const std::string status = rig.said();
    EXPECT_NE(status.find("frames 4, rate 100 sps"), std::string::npos) << status;
    EXPECT_NE(status.find("; share /run/share: sent 9 bytes, dropped 1, requests passed 2, "
                          "refused 3"),
              std::string::npos)
        << status;
    EXPECT_EQ(rig.port.written, ">>>") << "the request a minute";

    rig.session.sendRequest();
    EXPECT_EQ(rig.port.written, ">>>>");
    rig.session.finish();
    rig.session.finish();
    const std::string all = rig.said();
    EXPECT_NE(all.find("; frames 4, gaps 0"), std::string::npos) << all;
    EXPECT_EQ(all.find("stopped:"), all.rfind("stopped:")) << "one summary";
    EXPECT_EQ(rig.session.exitCode(), 0);
    EXPECT_FALSE(rig.port.isOpen());
    EXPECT_TRUE(rig.quits.empty());
}

// The exit statuses the man page gives: 1 for a device there that would not
// open, 3 for records lost; a device lost while reading, or not there yet at
// the start, is waited for.
TEST(RecorderSession, ExitStatusesSayWhatTheRunLost)
{
    struct Case {
        const char* what;
        std::function<void(SessionRig&)> run;
        std::optional<int> quit;  // the event loop told to end, with this
        int exitCode;
        const char* said;
    };
    const Case cases[] = {
        {"the device is there and will not open",
         [](SessionRig& r) {
             r.port.opens = false;
             r.port.failure.cause = OpenFailure::Cause::Permission;
             r.start();
         },
         1, 1, "/dev/fake1 could not be opened: permission denied"},
        {"the device is not there yet",
         [](SessionRig& r) {
             r.port.opens = false;
             r.port.failure.cause = OpenFailure::Cause::Missing;
             r.start();
             EXPECT_TRUE(r.watch.watching());
             EXPECT_EQ(r.watch.device, "/dev/fake1");
             r.port.opens = true;
             r.watch.appear();
             EXPECT_FALSE(r.watch.watching());
             EXPECT_TRUE(r.session.deviceReady());
             r.feed(0, 3);
             EXPECT_NE(r.said().find("reading frames"), std::string::npos) << r.said();
         },
         std::nullopt, 0, "waits for /dev/fake1 to appear"},
        {"the device goes while reading",
         [](SessionRig& r) {
             r.start();
             r.feed(0, 3);
             r.port.lose("gone");
             r.scheduler.drain();
             EXPECT_TRUE(r.watch.watching());
             EXPECT_FALSE(r.session.deviceReady());
         },
         std::nullopt, 0, "; frames 3,"},
        {"the disk fails through the stop",
         [](SessionRig& r) {
             r.start();
             r.disk.full = true;
             r.feed(0, 3);
         },
         std::nullopt, 3, "records could not be written to /archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionRig rig;
        c.run(rig);
        rig.session.finish();
        EXPECT_EQ(rig.quits, c.quit ? std::vector<int>{*c.quit} : std::vector<int>{});
        EXPECT_EQ(rig.session.exitCode(), c.exitCode);
        const std::string said = rig.said();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

// Headers that come for a minute without a frame taken are told, and so is
// the end of it.
TEST(RecorderSession, AMinuteOfHeadersWithoutFramesIsTold)
{
    SessionRig rig;
    rig.start();
    rig.feed(0, 1);  // the first header: reading runs, no frame yet
    rig.timers.advance(59s);
    EXPECT_EQ(rig.said().find("no frame has been accepted"), std::string::npos);
    rig.timers.advance(1s);
    EXPECT_NE(rig.said().find("no frame has been accepted for 60 s"), std::string::npos)
        << rig.said();
    rig.feed(1, 1);
    rig.timers.advance(1s);
    EXPECT_NE(rig.said().find("frames are recorded again"), std::string::npos) << rig.said();
}

// While the disk fails the queue holds about an hour at the rate read.
TEST(RecorderQueue, TheBoundFollowsTheRate)
{
    testing::MemoryDisk disk;
    Archive archive(std::make_unique<testing::MemorySink>(disk), 5, [](const std::string&) {});
    Recorder recorder({"/a", {}, ChannelSet::Ch1Ch2, ClockSource::Digitizer}, makeMseedPacker,
                      archive, [](const std::string&) {});
    EXPECT_EQ(archive.capacity(), hourOfRecords(2, Recorder::kRateBeforeFrames));
    const std::vector<std::uint8_t> block(6 * 1275, 0x80);
    recorder.frame(block, ChannelSet::Ch1Ch2, testing::headerAt(kStart, 255), {kStart});
    EXPECT_EQ(archive.capacity(), hourOfRecords(2, 1275));
    recorder.frame(std::vector<std::uint8_t>(6 * 5, 0x80), ChannelSet::Ch1Ch2,
                   testing::headerAt(kStart + kMicrosPerSecond, 1), {kStart});
    EXPECT_EQ(archive.capacity(), hourOfRecords(2, 5));
}

}  // namespace
}  // namespace kalvex::record

namespace kalvex::record {
namespace {

// Frames of `channels` channels at 100 sps, one a second from 12:00:`from`.
void feedChannels(SessionRig& rig, int channels, int from, int count)
{
    for (int s = from; s < from + count; ++s) {
        rig.port.feed(frame(20, 12, 0, static_cast<std::uint8_t>(s),
                            testing::pattern(300 * channels, static_cast<std::uint8_t>(s))));
        rig.scheduler.drain();
    }
}

std::vector<std::string> channelFiles(const SessionRig& rig)
{
    std::vector<std::string> chans;
    for (const auto& [path, bytes] : rig.disk.files)
        chans.push_back(path.substr(path.rfind('/') + 1).substr(12, 3));
    return chans;
}

// The set the line's spacing tells is the one recorded; a given set it
// contradicts ends the run with status 2 before a byte is written.
TEST(RecorderSession, TheChannelsAreTheLinesOrTheRunIsRefused)
{
    struct Case {
        const char* what;
        std::optional<ChannelSet> given;
        int sent;
        std::vector<std::string> files;  // channel codes written
        std::optional<int> quit;
        const char* said;
        const char* frames;  // in the summary
    };
    // Learnt or given, every frame is recorded: those read for three
    // channels before the spacing told fewer are cut anew from the line.
    // clang-format off
    const Case cases[] = {
        {"learnt: three channels", std::nullopt, 3, {"EHE", "EHN", "EHZ"}, std::nullopt,
         "the digitizer sends 3 channels (learnt from the frames' spacing)", "; frames 8,"},
        {"learnt: one channel", std::nullopt, 1, {"EHZ"}, std::nullopt,
         "the digitizer sends 1 channel (learnt from the frames' spacing)", "; frames 8,"},
        {"learnt: two channels", std::nullopt, 2, {"EHN", "EHZ"}, std::nullopt,
         "channels XX.KALVX.00.EHZ, EHN at 100 sps", "; frames 8,"},
        {"given and right", ChannelSet::Ch1Ch2, 2, {"EHN", "EHZ"}, std::nullopt,
         "channels XX.KALVX.00.EHZ, EHN at 100 sps", "; frames 8,"},
        {"given two of three", ChannelSet::Ch1Ch2, 3, {}, 2,
         "the digitizer sends 3 channels; --channels says 12: give --channels 123",
         "nothing recorded"},
        {"given three of one", ChannelSet::Ch1Ch2Ch3, 1, {}, 2,
         "the digitizer sends 1 channel; --channels says 123: give --channels 1",
         "nothing recorded"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionRig rig(1, {"/dev/fake1", c.given, 60 * kMicrosPerSecond});
        rig.start();
        feedChannels(rig, c.sent, 0, 8);
        rig.timers.advance(2s);
        EXPECT_EQ(rig.quits, c.quit ? std::vector<int>{*c.quit} : std::vector<int>{});
        rig.session.finish();
        EXPECT_EQ(channelFiles(rig), c.files);
        EXPECT_EQ(rig.session.exitCode(), c.quit.value_or(0));
        const std::string said = rig.said();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find(c.frames), std::string::npos) << said;
    }
}

// A digitizer set to another channel count while recording (or another one
// plugged in) is followed when the set was learnt.
TEST(RecorderSession, ALearntSetFollowsTheLine)
{
    SessionRig rig(1, {"/dev/fake1", std::nullopt, 60 * kMicrosPerSecond});
    rig.start();
    feedChannels(rig, 3, 0, 6);
    feedChannels(rig, 1, 6, 6);
    rig.session.finish();
    const std::string said = rig.said();
    EXPECT_NE(said.find("the digitizer now sends 1 channel"), std::string::npos) << said;
    EXPECT_EQ(channelFiles(rig), (std::vector<std::string>{"EHE", "EHN", "EHZ"}));
    EXPECT_EQ(rig.session.exitCode(), 0);
}

// A frame as the digitizer sends it for the instant `micros`: its header's
// date and time, then `block`.
std::vector<std::uint8_t> frameAt(std::int64_t micros, std::uint8_t rateCode,
                                  const std::vector<std::uint8_t>& block)
{
    const FrameHeader h = testing::headerAt(micros, rateCode);
    const int date = h.year << 9 | h.month << 5 | h.day;
    return frame(rateCode, h.hour, h.minute, h.second, block, static_cast<std::uint8_t>(date >> 8),
                 static_cast<std::uint8_t>(date));
}

std::unique_ptr<ring::Ring> openRing(const std::string& dir)
{
    auto opened = ring::Ring::open(dir, "XX.KALVX.00.ring", 8 << 20);
    EXPECT_TRUE(opened.ring) << opened.error;
    return std::move(opened.ring);
}

// What libmseed reads in `records`, written one after the other to `path`.
testing::ReadFile readBack(const std::string& path, const std::vector<std::uint8_t>& records)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(records.data()),
               static_cast<std::streamsize>(records.size()));
    return testing::readMseed(path);
}

// Fewer frames than the spacing needs to tell the channels, then a pause:
// they reach the disk within it rather than with the next frame, and the
// frames after it go on in the same run once the line tells the set.
TEST(RecorderSession, FramesBeforeAPauseAreNotHeldForTheNext)
{
    testing::ScratchDir dir;
    SessionRig rig(10, {"/dev/fake1", std::nullopt, 60 * kMicrosPerSecond});
    rig.start();
    feedChannels(rig, 3, 0, 3);  // three frames: two spacings, not yet enough
    rig.timers.advance(2s);
    EXPECT_EQ(rig.records(), 0u) << "a frame a second late is no pause yet";
    rig.timers.advance(1s);
    const auto samplesOnDisk = [&] {
        std::vector<std::size_t> n;
        for (const auto& [path, bytes] : rig.disk.files) {
            const auto read = readBack(dir.path() + "/day", bytes);
            n.push_back(0);
            for (const auto& t : read.traces) n.back() += t.samples.size();
        }
        return n;
    };
    EXPECT_EQ(samplesOnDisk(), (std::vector<std::size_t>{300, 300, 300}))
        << "the three frames of each trace, without the next";

    feedChannels(rig, 3, 3, 4);
    rig.session.finish();
    const std::string said = rig.said();
    EXPECT_NE(said.find("the digitizer sends 3 channels (learnt"), std::string::npos) << said;
    EXPECT_NE(said.find("; frames 7, gaps 0,"), std::string::npos) << said;
    ASSERT_EQ(rig.disk.files.size(), 3u);
    for (const auto& [path, bytes] : rig.disk.files) {
        const auto read = readBack(dir.path() + "/day", bytes);
        ASSERT_EQ(read.traces.size(), 1u) << path << ": one run through the pause";
        EXPECT_EQ(read.traces[0].samples.size(), 700u) << path;
    }
}

// Each channel's records in the ring, by channel code, in their order.
std::map<std::string, std::vector<std::uint8_t>> ringRecords(const ring::Ring& ring,
                                                             std::vector<ring::RingRecord>* all)
{
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (std::uint64_t seq = ring.oldest(); seq < ring.next(); ++seq) {
        const auto r = ring.read(seq);
        if (!r) continue;
        auto& bytes = out[r->id.channel];
        bytes.insert(bytes.end(), r->bytes.begin(), r->bytes.end());
        if (all) all->push_back(*r);
    }
    return out;
}

// A second's block at 100 sps: each channel's codes rise by a few counts,
// so a record holds a few seconds; the top byte never spells a sync.
std::vector<std::uint8_t> ramps(int second)
{
    std::vector<std::uint8_t> block;
    for (int j = 0; j < 100; ++j)
        for (int c = 1; c <= 3; ++c) {
            const int code = 0x800000 + ((second + 20) * 100 + j) * c + (j * 37 % 11);
            block.push_back(static_cast<std::uint8_t>(code));
            block.push_back(static_cast<std::uint8_t>(code >> 8));
            block.push_back(static_cast<std::uint8_t>(code >> 16));
        }
    return block;
}

// The ring's records are its own (a partial one each second) yet carry
// exactly the archive's samples at the archive's times: the same runs,
// broken at the same gap, split at the same midnight.
TEST(RecorderRing, RecordsCarryTheArchivesSamples)
{
    testing::ScratchDir dir;
    SessionRig rig;
    rig.session.useRing(openRing(dir.path() + "/ring"));
    int appends = 0;
    rig.session.onRingAppend([&] { ++appends; });
    rig.start();
    const std::int64_t midnight = daysFromCivil({2015, 3, 16}) * kMicrosPerDay;
    for (int s = -10; s < 6; ++s) {
        if (s == -4) continue;  // a frame lost: a gap
        // Samples that differ widely, so records fill within seconds.
        rig.port.feed(frameAt(midnight + s * kMicrosPerSecond, 20, ramps(s)));
        rig.scheduler.drain();
        rig.timers.advance(1s);
    }
    rig.session.finish();
    ring::Ring* ring = rig.session.ring();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(static_cast<std::uint64_t>(appends), ring->next() - 1);

    std::vector<ring::RingRecord> all;
    const auto inRing = ringRecords(*ring, &all);
    ASSERT_EQ(inRing.size(), 3u);
    for (const auto& [chan, records] : inRing) {
        std::vector<std::uint8_t> archived;
        for (const auto& [path, bytes] : rig.disk.files)
            if (path.find("." + chan + ".D.") != std::string::npos)
                archived.insert(archived.end(), bytes.begin(), bytes.end());
        const auto fromArchive = readBack(dir.path() + "/archive." + chan, archived);
        const auto fromRing = readBack(dir.path() + "/ring." + chan, records);
        ASSERT_TRUE(fromArchive.ok && fromRing.ok) << fromArchive.error << fromRing.error;
        EXPECT_GT(fromRing.records.size(), fromArchive.records.size())
            << chan << ": the ring's records are flushed each second";
        // The gap breaks the run; midnight splits it, and libmseed joins
        // the two days again.
        ASSERT_EQ(fromRing.traces.size(), 2u) << chan;
        ASSERT_EQ(fromArchive.traces.size(), fromRing.traces.size()) << chan;
        for (std::size_t t = 0; t < fromRing.traces.size(); ++t) {
            EXPECT_EQ(fromRing.traces[t].source, fromArchive.traces[t].source);
            EXPECT_EQ(fromRing.traces[t].start, fromArchive.traces[t].start) << chan << t;
            EXPECT_EQ(fromRing.traces[t].samples, fromArchive.traces[t].samples) << chan << t;
        }
        for (const auto& r : fromRing.records)
            EXPECT_EQ(dayStart(r.start), dayStart(r.end)) << chan << ": a record across midnight";
    }
    // Each slot's times are its record's first and last sample.
    const auto every = readBack(dir.path() + "/all", [&] {
        std::vector<std::uint8_t> bytes;
        for (const auto& r : all) bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
        return bytes;
    }());
    ASSERT_EQ(every.records.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].start, every.records[i].start) << i;
        EXPECT_EQ(all[i].end, every.records[i].end) << i;
        EXPECT_EQ("XX_KALVX_00_" + all[i].id.channel, every.records[i].source);
    }
}

// At 1 sps a full record takes minutes: the ring has each second's sample
// within a second of its frame, while the archive's record waits to fill.
TEST(RecorderRing, OneSampleASecondReachesTheRingWithinASecond)
{
    testing::ScratchDir dir;
    SessionRig rig(60);
    rig.session.useRing(openRing(dir.path() + "/ring"));
    rig.start();
    const std::int64_t t0 = kStart;
    const ring::Ring& ring = *rig.session.ring();
    // Until the frames' spacing tells the channels, they are held.
    std::uint64_t next = 0;
    for (int s = -4; s < 6; ++s) {
        const std::uint8_t sample[9] = {1, 0,   0x80, 2, 0, 0x80, static_cast<std::uint8_t>(s),
                                        0, 0x80};
        rig.port.feed(frameAt(t0 + s * kMicrosPerSecond, 0, {sample, sample + 9}));
        rig.scheduler.drain();
        rig.timers.advance(1s);
        if (s < 0) {
            next = ring.next();
            continue;
        }
        ASSERT_EQ(ring.next(), next + 3) << "second " << s << ": a record a channel";
        next = ring.next();
        for (std::uint64_t seq = ring.next() - 3; seq < ring.next(); ++seq) {
            const auto r = ring.read(seq);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->start, t0 + s * kMicrosPerSecond);
            EXPECT_EQ(r->end, r->start) << "one sample";
        }
        // One record read once: begin and end of two reads would be two objects.
        const auto last = ring.read(ring.next() - 1);
        ASSERT_TRUE(last);
        const auto back = readBack(dir.path() + "/last", {last->bytes.begin(), last->bytes.end()});
        ASSERT_EQ(back.records.size(), 1u);
        EXPECT_EQ(back.records[0].samples, (std::vector<std::int32_t>{s}));
    }
    EXPECT_EQ(rig.records(), 3u) << "the first frame's own; the others keep their full size";
    rig.timers.advance(60s);
    EXPECT_NE(rig.said().find(", ring " + std::to_string(ring.next() - 1) + ","), std::string::npos)
        << rig.said();
}

// A recorder started again on the same ring goes on numbering, its last
// run's records still there; the summary says the newest.
TEST(RecorderRing, ARestartGoesOnNumbering)
{
    testing::ScratchDir dir;
    std::uint64_t before = 0;
    {
        SessionRig rig;
        rig.session.useRing(openRing(dir.path() + "/ring"));
        rig.start();
        rig.feed(0, 3);
        rig.timers.advance(1s);
        rig.session.finish();
        before = rig.session.ring()->next();
        ASSERT_GT(before, 1u);
        EXPECT_NE(rig.said().find(", ring " + std::to_string(before - 1)), std::string::npos)
            << rig.said();
    }
    SessionRig rig;
    rig.session.useRing(openRing(dir.path() + "/ring"));
    const ring::Ring& ring = *rig.session.ring();
    EXPECT_EQ(ring.next(), before);
    EXPECT_EQ(ring.oldest(), 1u);
    rig.start();
    rig.feed(10, 5);
    rig.timers.advance(1s);
    ASSERT_GT(ring.next(), before);
    // Each run begins with the port's first frame.
    EXPECT_EQ(ring.read(before)->start, kStart + 10 * kMicrosPerSecond);
    EXPECT_EQ(ring.read(1)->start, kStart);
}

// A ring that could not be used: the recording goes on, and the status line
// and the summary say that the live outputs are off, and why.
TEST(RecorderRing, LiveOutputsOffAreSaidWhileTheRecordingGoesOn)
{
    SessionRig rig;
    rig.session.liveOutputsOff("the ring cannot be used: /a/.ring/XX.KALVX.00.ring is in use");
    rig.start();
    rig.feed(0, 4);
    rig.timers.advance(60s);
    const std::string status = rig.said();
    EXPECT_NE(status.find("frames 4, rate 100 sps"), std::string::npos) << status;
    EXPECT_NE(status.find(", live off"), std::string::npos) << status;
    rig.session.finish();
    const std::string all = rig.said();
    EXPECT_NE(all.find("; frames 4, gaps 0"), std::string::npos) << all;
    EXPECT_NE(all.find("; the live outputs (SeedLink, DataLink) were off: the ring cannot be "
                       "used: /a/.ring/XX.KALVX.00.ring is in use"),
              std::string::npos)
        << all;
    // The port's first frame in a run of its own: a record more a channel.
    EXPECT_EQ(rig.records(), 6u);
    EXPECT_EQ(rig.session.exitCode(), 0);
    // An operator must see it, however narrow the terminal.
    StatusFigures f;
    f.liveOff = true;
    EXPECT_NE(statusLine(f, 40).find("live off"), std::string::npos) << statusLine(f, 40);
}

// Without a ring the session keeps none and says none.
TEST(RecorderRing, NoneUnlessAsked)
{
    SessionRig rig;
    rig.start();
    rig.feed(0, 3);
    rig.session.finish();
    EXPECT_EQ(rig.session.ring(), nullptr);
    EXPECT_EQ(rig.said().find("ring"), std::string::npos) << rig.said();
}

}  // namespace
}  // namespace kalvex::record

namespace kalvex::record {
namespace {

// `count` frames of `channels` channels at 100 sps from 12:00:`from`, each
// its own samples, as the line carries them.
std::vector<std::vector<std::uint8_t>> lineFrames(int channels, int from, int count)
{
    std::vector<std::vector<std::uint8_t>> frames;
    for (int s = from; s < from + count; ++s)
        frames.push_back(frame(20, 12, 0, static_cast<std::uint8_t>(s),
                               testing::pattern(300 * channels, static_cast<std::uint8_t>(s))));
    return frames;
}

// Channel c's (0-based) counts in the line's frames, as the wire has them.
std::vector<std::int32_t> countsOf(const std::vector<std::vector<std::uint8_t>>& frames,
                                   int channels, int c)
{
    std::vector<std::int32_t> out;
    for (const auto& f : frames)
        for (std::size_t at = 18 + 3 * static_cast<std::size_t>(c); at + 3 <= f.size();
             at += 3 * static_cast<std::size_t>(channels))
            out.push_back((f[at] | f[at + 1] << 8 | f[at + 2] << 16) - 8388608);
    return out;
}

// With `noise` bytes after each frame, as a line may have.
void feedLine(SessionRig& rig, const std::vector<std::vector<std::uint8_t>>& frames, int noise = 0)
{
    for (const auto& f : frames) {
        rig.port.feed(f);
        rig.port.feed(std::vector<std::uint8_t>(static_cast<std::size_t>(noise), 0x55));
        rig.scheduler.drain();
    }
}

const char* const kChans[] = {"EHZ", "EHN", "EHE"};

std::string dayFile(const char* chan)
{
    return std::string("/archive/2015/XX/KALVX/") + chan + ".D/XX.KALVX.00." + chan + ".D.2015.074";
}

// Every frame the line brought is recorded once, in order, at its own time,
// under the set its spacing tells: the port's first frame, and those read
// for another set before the spacing told, included; with bytes between the
// frames, which tell no spacing, the first is proven by the next. Where the
// loop read the frames in turn, their records are byte for byte those of a
// recording that never had the first: it has records of its own.
TEST(RecorderSession, EveryFrameOfTheLineTheFirstIncluded)
{
    struct Case {
        const char* what;
        int channels;
        std::optional<ChannelSet> given;
        int noise;    // bytes after each frame
        bool inTurn;  // the loop read every frame after the first for the set
    };
    const Case cases[] = {
        {"three channels, learnt", 3, std::nullopt, 0, true},
        {"two channels, learnt: read for three first", 2, std::nullopt, 0, false},
        {"one channel, learnt: read for three first", 1, std::nullopt, 0, false},
        {"one channel, given", 1, ChannelSet::Ch1Only, 0, true},
        {"bytes between the frames", 3, std::nullopt, 7, true},
    };
    testing::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionRig rig(10, {"/dev/fake1", c.given, 60 * kMicrosPerSecond});
        rig.start();
        const auto frames = lineFrames(c.channels, 0, 8);
        feedLine(rig, frames, c.noise);
        rig.session.finish();
        EXPECT_NE(rig.said().find("; frames 8, gaps 0, overlaps 0,"), std::string::npos)
            << rig.said();
        ASSERT_EQ(rig.disk.files.size(), static_cast<std::size_t>(c.channels));
        const ChannelSet set = c.channels == 1   ? ChannelSet::Ch1Only
                               : c.channels == 2 ? ChannelSet::Ch1Ch2
                                                 : ChannelSet::Ch1Ch2Ch3;
        // The frames after the first, recorded on their own.
        testing::MemoryDisk alone;
        Archive archive(std::make_unique<testing::MemorySink>(alone), 0, [](const std::string&) {});
        Recorder recorder({"/archive", {}, set, ClockSource::Digitizer}, makeMseedPacker, archive,
                          [](const std::string&) {});
        for (std::size_t f = 1; f < frames.size(); ++f)
            recorder.frame(std::span(frames[f]).subspan(18), set,
                           decodeHeader(std::span<const std::uint8_t, 15>(&frames[f][3], 15)),
                           {kStart});
        recorder.flush();
        for (int ch = 0; ch < c.channels; ++ch) {
            const auto& bytes = rig.disk.files[dayFile(kChans[ch])];
            const auto read = readBack(dir.path() + "/day", bytes);
            ASSERT_TRUE(read.ok) << read.error;
            ASSERT_EQ(read.traces.size(), 1u) << kChans[ch];
            EXPECT_EQ(read.traces[0].start, kStart) << "the first frame's header time";
            EXPECT_EQ(read.traces[0].samples, countsOf(frames, c.channels, ch)) << kChans[ch];
            if (!c.inTurn) continue;
            ASSERT_EQ(read.records[0].samples.size(), 100u) << "the first frame's record";
            const std::vector<std::uint8_t> rest(bytes.begin() + kRecordLength, bytes.end());
            EXPECT_EQ(rest, alone.files[dayFile(kChans[ch])]) << kChans[ch];
        }
    }
}

// The digitizer's rate changed right after the port opened: the first frame
// is kept at its own rate, the others at the new one.
TEST(RecorderSession, AFirstFrameAtAnotherRateThanTheNextIsKept)
{
    testing::ScratchDir dir;
    SessionRig rig;
    rig.start();
    std::vector<std::vector<std::uint8_t>> frames = {frame(20, 12, 0, 0, testing::pattern(900, 0))};
    for (std::uint8_t s = 1; s < 7; ++s)
        frames.push_back(frame(40, 12, 0, s, testing::pattern(1800, s)));
    feedLine(rig, frames);
    rig.session.finish();
    EXPECT_NE(rig.said().find("; frames 7, gaps 0,"), std::string::npos) << rig.said();
    for (int ch = 0; ch < 3; ++ch) {
        const auto read = readBack(dir.path() + "/day", rig.disk.files[dayFile(kChans[ch])]);
        ASSERT_EQ(read.traces.size(), 2u) << kChans[ch];
        EXPECT_EQ(read.traces[0].start, kStart);
        EXPECT_EQ(read.traces[0].rate, 100);
        EXPECT_EQ(read.traces[0].samples, countsOf({frames.begin(), frames.begin() + 1}, 3, ch));
        EXPECT_EQ(read.traces[1].start, kStart + kMicrosPerSecond);
        EXPECT_EQ(read.traces[1].samples, countsOf({frames.begin() + 1, frames.end()}, 3, ch));
    }
}

// The digitizer set to one channel right after the port opened: the frame
// read for three is not recorded under one, and the operator is told; every
// frame of the one channel is.
TEST(RecorderSession, AFrameOfAnotherSetThanTheLineProvedIsToldNotRecorded)
{
    testing::ScratchDir dir;
    SessionRig rig(10, {"/dev/fake1", std::nullopt, 60 * kMicrosPerSecond});
    rig.start();
    const auto three = lineFrames(3, 0, 2);
    const auto one = lineFrames(1, 2, 6);
    feedLine(rig, three);
    feedLine(rig, one);
    rig.session.finish();
    const std::string said = rig.said();
    EXPECT_NE(said.find("1 frame read before the line's channels were known does not have the "
                        "spacing of 1 channel: not recorded"),
              std::string::npos)
        << said;
    EXPECT_EQ(channelFiles(rig), (std::vector<std::string>{"EHZ"}));
    const auto read = readBack(dir.path() + "/day", rig.disk.files[dayFile("EHZ")]);
    ASSERT_EQ(read.traces.size(), 1u);
    EXPECT_EQ(read.traces[0].start, kStart + 2 * kMicrosPerSecond);
    EXPECT_EQ(read.traces[0].samples, countsOf(one, 1, 0));
}

// The line opened in the middle of a frame whose tail holds a false header
// of the right rate: only the whole frames after it are recorded.
TEST(RecorderSession, APartialFrameBeforeTheFirstHeaderIsNotRecorded)
{
    testing::ScratchDir dir;
    SessionRig rig;
    rig.start();
    std::vector<std::uint8_t> tail = testing::pattern(500, 9);
    const auto fake = frame(20, 11, 59, 59);  // a second before the first real frame
    std::copy(fake.begin(), fake.end(), tail.begin() + 100);
    rig.port.feed(tail);
    rig.scheduler.drain();
    const auto frames = lineFrames(3, 0, 6);
    feedLine(rig, frames);
    rig.session.finish();
    EXPECT_NE(rig.said().find("; frames 6, gaps 0,"), std::string::npos) << rig.said();
    for (int ch = 0; ch < 3; ++ch) {
        const auto read = readBack(dir.path() + "/day", rig.disk.files[dayFile(kChans[ch])]);
        ASSERT_EQ(read.traces.size(), 1u) << kChans[ch];
        EXPECT_EQ(read.traces[0].start, kStart);
        EXPECT_EQ(read.traces[0].samples, countsOf(frames, 3, ch)) << kChans[ch];
    }
}

// A device lost and back: the frames before the loss and after it are all
// recorded, each once, also when the device sends again frames it had sent
// before it went.
TEST(RecorderSession, AReopeningRecordsEveryFrameOnce)
{
    struct Case {
        const char* what;
        int againFrom;  // the first second the device sends once back
        const char* said;
    };
    const Case cases[] = {
        {"new frames", 8, ""},
        {"the last two again", 4,
         "frames recorded before the device went came again once it was "
         "back (the first of 2015-03-15T12:00:04.000000Z): not recorded "
         "twice"},
    };
    testing::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionRig rig;
        rig.start();
        const auto before = lineFrames(3, 0, 6);
        const auto after = lineFrames(3, c.againFrom, 6);
        feedLine(rig, before);
        rig.port.lose("gone");
        rig.scheduler.drain();
        rig.watch.appear();
        rig.scheduler.drain();
        feedLine(rig, after);
        rig.session.finish();
        const std::string said = rig.said();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find(", overlaps 0,"), std::string::npos) << said;
        std::vector<std::vector<std::uint8_t>> once = before;
        for (const auto& f : after)
            if (f[13] >= 6) once.push_back(f);  // its second
        for (int ch = 0; ch < 3; ++ch) {
            const auto read = readBack(dir.path() + "/day", rig.disk.files[dayFile(kChans[ch])]);
            std::vector<std::int32_t> samples;
            for (const auto& t : read.traces)
                samples.insert(samples.end(), t.samples.begin(), t.samples.end());
            EXPECT_EQ(samples, countsOf(once, 3, ch)) << kChans[ch];
            EXPECT_EQ(read.traces.front().start, kStart);
        }
    }
}

// Timed by the host's clock, the frames held until the spacing told the set
// keep the times they came at, not the time they were recorded.
TEST(RecorderSession, HeldFramesTimedByTheHostKeepTheirArrival)
{
    testing::ScratchDir dir;
    SessionRig rig(10, {"/dev/fake1", std::nullopt, 60 * kMicrosPerSecond}, ClockSource::Host);
    rig.start();
    const auto frames = lineFrames(1, 0, 6);
    for (const auto& f : frames) {
        rig.timers.advance(1s);
        rig.port.feed(f);
        rig.scheduler.drain();
    }
    rig.session.finish();
    const auto read = readBack(dir.path() + "/day", rig.disk.files[dayFile("EHZ")]);
    ASSERT_EQ(read.traces.size(), 1u) << rig.said();
    // The first frame came at 1 s; its samples began a second and its line
    // time before.
    EXPECT_EQ(read.traces[0].start, kStart - lineMicros(318));
    EXPECT_EQ(read.traces[0].samples, countsOf(frames, 1, 0));
}

}  // namespace
}  // namespace kalvex::record
