// The recorder's session over the fake port, a scheduler and timers turned
// by hand and a disk in memory: what the program does between its start
// and its exit status, without Qt.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/frame_headers.h"
#include "fakes/memory_sink.h"
#include "platform/mseed_packer.h"
#include "record/recorder_session.h"
#include "record/sds.h"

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
                                             60 * kMicrosPerSecond})
        : console(captured.out, false),
          session({"/archive", {}, ChannelSet::Ch1Ch2Ch3, ClockSource::Digitizer}, flushSeconds,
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

// The first header only tells the rate; each frame after it is recorded,
// written out at the flush interval, and counted in the status line.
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
    EXPECT_EQ(rig.records(), 0u) << "no record is full after three seconds";

    rig.timers.advance(10s);
    EXPECT_EQ(rig.disk.files.size(), 3u);
    EXPECT_EQ(rig.records(), 3u) << "the flush writes each trace's partial record";
    const std::string before = rig.said();
    EXPECT_NE(before.find("channels XX.KALVX.00.EHZ, EHN, EHE at 100 sps"), std::string::npos)
        << before;
    EXPECT_EQ(before.find("frames 3"), std::string::npos) << "no status line before a minute";

    rig.timers.advance(50s);
    const std::string status = rig.said();
    EXPECT_NE(status.find("frames 3, rate 100 sps"), std::string::npos) << status;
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
    EXPECT_NE(all.find("; frames 3, gaps 0"), std::string::npos) << all;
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
         std::nullopt, 0, "; frames 2,"},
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
    // Learnt, the frames read for three channels before the spacing told
    // fewer are not recorded: the first two or three.
    // clang-format off
    const Case cases[] = {
        {"learnt: three channels", std::nullopt, 3, {"EHE", "EHN", "EHZ"}, std::nullopt,
         "the digitizer sends 3 channels (learnt from the frames' spacing)", "; frames 7,"},
        {"learnt: one channel", std::nullopt, 1, {"EHZ"}, std::nullopt,
         "the digitizer sends 1 channel (learnt from the frames' spacing)", "; frames 4,"},
        {"learnt: two channels", std::nullopt, 2, {"EHN", "EHZ"}, std::nullopt,
         "channels XX.KALVX.00.EHZ, EHN at 100 sps", "; frames 5,"},
        {"given and right", ChannelSet::Ch1Ch2, 2, {"EHN", "EHZ"}, std::nullopt,
         "channels XX.KALVX.00.EHZ, EHN at 100 sps", "; frames 7,"},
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

}  // namespace
}  // namespace kalvex::record
