#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "record_roundtrip.h"

namespace kalvex::testing {
namespace {

struct Trip {
    std::uint8_t rateCode;
    const char* channels;
    const char* signal;   // for every channel
    const char* band;     // the channel codes' first letter
    bool sac = false;     // read channel 1 with mseed2sac too
    bool learnt = false;  // no --channels: the recorder learns them from the line
};

struct SacTrace {
    double delta = 0, begin = 0;
    std::vector<int> time;  // nzyear, nzjday, nzhour, nzmin, nzsec, nzmsec
    std::vector<double> samples;
};

// Debian's mseed2sac, a reader that shares nothing with ours, writing
// SAC's text form.
SacTrace viaMseed2sac(const std::string& file, const std::string& dir)
{
    fs::create_directories(dir);
    const std::string command = "cd '" + dir + "' && mseed2sac -f 1 '" + file + "' >/dev/null 2>&1";
    SacTrace out;
    if (std::system(command.c_str()) != 0) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::string line;
        std::vector<double> floats;
        std::vector<int> ints;
        for (int i = 0; i < 30 && std::getline(in, line); ++i) {
            std::istringstream fields(line);
            if (i < 14)
                for (double v; fields >> v;) floats.push_back(v);
            else if (i < 22)
                for (int v; fields >> v;) ints.push_back(v);
        }
        if (floats.size() < 6 || ints.size() < 10) return out;
        out.delta = floats[0];
        out.begin = floats[5];
        out.time.assign(ints.begin(), ints.begin() + 6);
        for (double v; in >> v;) out.samples.push_back(v);
        const auto npts = static_cast<std::size_t>(ints[9]);
        if (out.samples.size() != npts) out.samples.clear();
        break;
    }
    return out;
}

std::string sdsFile(const std::string& root, const std::string& chan, const char* yearDoy)
{
    return root + "/2026/XX/KALVX/" + chan + ".D/XX.KALVX.00." + chan + ".D." + yearDoy;
}

class RecorderRoundTrip : public ::testing::TestWithParam<Trip> {};

// Every frame the simulator sent is in the archive, the port's first too.
TEST_P(RecorderRoundTrip, EverySampleComesBack)
{
    const Trip trip = GetParam();
    constexpr int kFrames = 5;
    ScratchDir dir;
    const std::string link = dir.path() + "/tty";
    const std::string archive = dir.path() + "/archive";

    std::vector<std::string> simArgs = {KALVEX_SIM_PATH,
                                        "--link",
                                        link,
                                        "--fast",
                                        "--rate-code",
                                        std::to_string(trip.rateCode),
                                        "--channels",
                                        trip.channels,
                                        "--frames",
                                        std::to_string(kFrames),
                                        "--date",
                                        "26-12-15",
                                        "--time",
                                        "12:00:00"};
    sim::FrameConfig config;
    config.rateCode = trip.rateCode;
    config.channels = static_cast<int>(std::string(trip.channels).size());
    config.start = {26, 12, 15, 12, 0, 0};
    for (int c = 0; c < config.channels; ++c) {
        // Each channel its own signal, so that a swap of channels shows.
        const std::string wave =
            std::string(trip.signal) == "noise"
                ? "noise:" + std::to_string(2 + c)
                : "sine:" + std::to_string(1 + c) + ":" + std::to_string(3 + c);
        simArgs.push_back("--signal");
        simArgs.push_back(std::to_string(c + 1) + "=" + wave);
        config.signals[static_cast<std::size_t>(c)] = *sim::parseSignal(wave);
    }
    const auto sent = sentCounts(config, kFrames);

    ChildProcess sim(simArgs);
    ASSERT_TRUE(sim.waitForOutput("/", 10000, true)) << sim.errText();
    std::vector<std::string> recordArgs = {KALVEX_RECORD_PATH, "--archive", archive,
                                           "--flush-seconds",  "1",         link};
    if (!trip.learnt) recordArgs.insert(recordArgs.begin() + 3, {"--channels", trip.channels});
    ChildProcess recorder(recordArgs);

    const std::string chans[] = {std::string(trip.band) + "HZ", std::string(trip.band) + "HN",
                                 std::string(trip.band) + "HE"};
    const auto samplesIn = [&](int c) {
        if (!fs::exists(sdsFile(archive, chans[c], "2026.349"))) return std::size_t{0};
        const auto read = readMseed(sdsFile(archive, chans[c], "2026.349"));
        std::size_t n = 0;
        for (const auto& t : read.traces) n += t.samples.size();
        return n;
    };
    const std::size_t expected = static_cast<std::size_t>(kFrames) *
                                 static_cast<std::size_t>(sim::samplesPerSecond(trip.rateCode));
    ASSERT_TRUE(waitUntil([&] { return samplesIn(config.channels - 1) >= expected; }, 30000))
        << recorder.errText();
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(10000), 0) << recorder.errText();
    EXPECT_EQ(recorder.errText().find("LOST"), std::string::npos) << recorder.errText();

    for (int c = 0; c < 3; ++c) {
        const std::string path = sdsFile(archive, chans[c], "2026.349");
        if (c >= config.channels) {
            EXPECT_FALSE(fs::exists(path)) << path;
            continue;
        }
        const auto read = readMseed(path);
        ASSERT_TRUE(read.ok) << path << ": " << read.error;
        ASSERT_EQ(read.traces.size(), 1u) << "one run, no gap";
        const ReadTrace& t = read.traces[0];
        EXPECT_EQ(t.source, "XX_KALVX_00_" + chans[c]);
        EXPECT_EQ(t.start, microsOf(2026, 349, 12, 0, 0)) << "the first frame's header time";
        EXPECT_EQ(t.rate, sim::samplesPerSecond(trip.rateCode));
        std::vector<std::int32_t> want;
        for (int f = 0; f < kFrames; ++f) {
            const auto& s = sent[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)];
            want.insert(want.end(), s.begin(), s.end());
        }
        EXPECT_EQ(t.samples, want) << chans[c];
        for (const auto& r : read.records) EXPECT_EQ(r.length, 512);

        if (trip.sac && c == 0) {
            const SacTrace sac = viaMseed2sac(path, dir.path() + "/sac");
            ASSERT_EQ(sac.samples.size(), want.size()) << "mseed2sac read no trace";
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(sac.samples[i], static_cast<double>(want[i])) << i;
            EXPECT_FLOAT_EQ(sac.delta, 1.0f / sim::samplesPerSecond(trip.rateCode));
            EXPECT_EQ(sac.time, (std::vector<int>{2026, 349, 12, 0, 0, 0}));
            EXPECT_EQ(sac.begin, 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndSets, RecorderRoundTrip,
    ::testing::Values(Trip{0, "123", "sine", "L"}, Trip{1, "12", "noise", "M"},
                      Trip{20, "1", "sine", "E"}, Trip{20, "1", "noise", "E", false, true},
                      Trip{20, "12", "sine", "E", false, true}, Trip{20, "123", "noise", "E", true},
                      Trip{255, "123", "sine", "G"}, Trip{255, "1", "noise", "G"}),
    [](const auto& info) {
        return "code" + std::to_string(info.param.rateCode) + "_ch" + info.param.channels + "_" +
               info.param.signal + (info.param.learnt ? "_learnt" : "");
    });

// At 1275 sps a frame fills its second of the line. The frames before a
// silence reach the archive while the line stays silent and open, none
// waiting for a next frame to begin: after a run too short for the frames'
// spacing to tell the channels, after a longer one, and before a pause
// inside a frame's header.
TEST(RecorderSilence, TheFramesBeforeItAreArchivedWithoutANext)
{
    struct Case {
        const char* what;
        std::vector<std::string> sim;  // after the common options
        int archived;                  // frames
    };
    const Case cases[] = {
        {"three frames, then the line is silent", {"--frames", "3"}, 3},
        {"six frames, then the line is silent", {"--frames", "6"}, 6},
        {"six frames, then a pause after the seventh's sync", {"--stall", "7:600:1"}, 6},
    };
    const auto samples = static_cast<std::size_t>(sim::samplesPerSecond(255));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string link = dir.path() + "/tty";
        const std::string archive = dir.path() + "/archive";
        std::vector<std::string> simArgs = {KALVEX_SIM_PATH, "--link",      link,
                                            "--fast",        "--rate-code", "255"};
        simArgs.insert(simArgs.end(), c.sim.begin(), c.sim.end());
        ChildProcess simulator(simArgs);
        ASSERT_TRUE(simulator.waitForOutput("/", 10000, true)) << simulator.errText();
        ChildProcess recorder(
            {KALVEX_RECORD_PATH, "--archive", archive, "--flush-seconds", "1", link});
        const auto least = [&] {
            std::size_t n = SIZE_MAX;
            for (const char* chan : {"GHZ", "GHN", "GHE"}) {
                const std::string path = sdsFile(archive, chan, "2026.349");
                std::size_t in = 0;
                if (fs::exists(path))
                    for (const auto& t : readMseed(path).traces) in += t.samples.size();
                n = std::min(n, in);
            }
            return n;
        };
        const std::size_t want = static_cast<std::size_t>(c.archived) * samples;
        EXPECT_TRUE(waitUntil([&] { return least() >= want; }, 30000))
            << least() << " of " << want << " samples a channel; " << recorder.errText();
        recorder.signal(SIGTERM);
        ASSERT_EQ(recorder.wait(10000), 0) << recorder.errText();
        EXPECT_EQ(least(), want);
        EXPECT_NE(recorder.errText().find("; frames " + std::to_string(c.archived) + ", gaps 0,"),
                  std::string::npos)
            << recorder.errText();
    }
}

}  // namespace
}  // namespace kalvex::testing

namespace kalvex::testing {
namespace {

// What the operator must mend is said before anything is recorded, with an
// exit status a service manager can act on: 2, never tried again, for the
// command line alone; 1 for what may come right by itself.
TEST(RecorderStart, RefusesWhatItCannotDoWithAMessage)
{
    ScratchDir dir;
    const std::string file = dir.path() + "/plain-file";
    std::ofstream(file) << "x";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--station", "../../etc", "/dev/null"}, 2, "capital letters"},
        {{"--archive", file + "/archive", "/dev/null"}, 1, "the archive cannot be written"},
        // There, but no serial device: README's words, not the system's ENOTTY.
        {{"--archive", dir.path() + "/a", "/dev/null"},
         1,
         "/dev/null could not be opened: it is not a serial device.\nGive another DEVICE"},
        {{"--archive", dir.path() + "/a", file}, 1, "it is not a serial device"},
        {{"--archive", dir.path() + "/a", "--share", file, "/dev/null"},
         1,
         "the share cannot be made"},
        {{"--help"}, 0, ""},
        // A bad sensor file is a bad option, said by its line, before the archive is made.
        {{"--archive", dir.path() + "/s-archive", "--sensor", file, "/dev/null"},
         2,
         ", line 1: unknown entry 'x'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {KALVEX_RECORD_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess recorder(args);
        EXPECT_EQ(recorder.wait(20000), c.status) << recorder.errText();
        EXPECT_NE(recorder.errText().find(c.message), std::string::npos) << recorder.errText();
        EXPECT_EQ(recorder.errText().find("ioctl"), std::string::npos) << recorder.errText();
        // It has no port list.
        EXPECT_EQ(recorder.errText().find("Port "), std::string::npos) << recorder.errText();
    }
    // Nothing was made where the archive could not be.
    EXPECT_FALSE(fs::exists(file + "/archive"));
    EXPECT_FALSE(fs::exists(dir.path() + "/s-archive"));
    // A file where a share was asked for is the operator's, and kept.
    EXPECT_FALSE(fs::is_symlink(file));
}

// A relative DEVICE is a path from the working folder, not one under /dev.
TEST(RecorderStart, ARelativeDevicePathIsTakenFromTheWorkingFolder)
{
    ScratchDir dir;
    fs::create_directories(dir.path() + "/sub");
    ChildProcess sim({KALVEX_SIM_PATH, "--link", dir.path() + "/sub/tty", "--rate-code", "20"});
    ASSERT_TRUE(sim.waitForOutput("/", 10000, true)) << sim.errText();
    ChildProcess recorder({KALVEX_RECORD_PATH, "--archive", "archive", "sub/tty"}, dir.path());
    ASSERT_TRUE(recorder.waitForOutput("reading frames", 20000)) << recorder.errText();
    EXPECT_NE(recorder.errText().find("recording " + dir.path() + "/sub/tty into archive"),
              std::string::npos)
        << recorder.errText();
    recorder.signal(SIGTERM);
    EXPECT_EQ(recorder.wait(10000), 0) << recorder.errText();
}

// Whatever the system's errno happened to be when the line hung up.
const char* const kStaleReasons[] = {"File exists", "Inappropriate ioctl", "No such file",
                                     "Permission denied", "Success"};

void expectNoStaleReason(const std::string& err)
{
    for (const char* stale : kStaleReasons) EXPECT_EQ(err.find(stale), std::string::npos) << err;
}

// Started before the digitizer is plugged in, it waits as for a lost device
// and records once the device is there.
TEST(RecorderDevice, StartedBeforeTheDeviceItWaitsThenRecords)
{
    ScratchDir dir;
    const std::string link = dir.path() + "/tty";
    ChildProcess recorder({KALVEX_RECORD_PATH, "--archive", dir.path() + "/archive", link});
    ASSERT_TRUE(recorder.waitForOutput("waits for " + link + " to appear; Ctrl-C stops it", 20000))
        << recorder.errText();
    EXPECT_NE(recorder.errText().find("there is no device at " + link), std::string::npos)
        << recorder.errText();
    EXPECT_TRUE(recorder.running()) << recorder.errText();

    ChildProcess sim({KALVEX_SIM_PATH, "-v", "--link", link, "--rate-code", "20"});
    ASSERT_TRUE(recorder.waitForOutput("reading frames", 20000)) << recorder.errText();
    EXPECT_NE(recorder.errText().find(link + " is there: reading goes on."), std::string::npos)
        << recorder.errText();
    ASSERT_TRUE(sim.waitForOutput("frame 4 sent", 20000)) << sim.errText();
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(10000), 0) << recorder.errText();

    const std::string& err = recorder.errText();
    const auto at = err.find("; frames ", err.find("stopped: "));
    ASSERT_NE(at, std::string::npos) << err;
    const int frames = std::stoi(err.substr(at + 9));
    ASSERT_GT(frames, 0) << err;
    // Every sample, the first frame's too.
    sim::FrameConfig config;
    config.rateCode = 20;
    const auto sent = sentCounts(config, frames);
    const auto read = readMseed(sdsFile(dir.path() + "/archive", "EHZ", "2026.349"));
    ASSERT_TRUE(read.ok) << read.error << "\n" << err;
    ASSERT_EQ(read.traces.size(), 1u);
    EXPECT_EQ(read.traces[0].samples, framesOf(sent, 0, 0, frames));
}

// However the device goes, the recorder says so in true words, waits, and
// reads on when it is back.
TEST(RecorderDevice, ALostDeviceIsToldTrulyAndAwaited)
{
    struct Way {
        const char* what;
        std::vector<std::string> simOptions;
        int signal;  // sent to the simulator once frames are read; 0 for none
    };
    const Way ways[] = {
        {"the simulator killed, its link left dangling", {}, SIGKILL},
        {"the simulator stopped, its link removed", {}, SIGTERM},
        {"the device vanishing in mid-frame", {"--vanish", "3"}, 0},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        std::vector<std::string> simOptions = {"--rate-code", "20"};
        simOptions.insert(simOptions.end(), way.simOptions.begin(), way.simOptions.end());
        RecordSession s(simOptions, {});
        ASSERT_TRUE(s.recorder) << s.sim->errText();
        const std::string link = s.dir.path() + "/tty";
        ASSERT_TRUE(s.recorder->waitForOutput("reading frames", 20000)) << s.recorder->errText();
        if (way.signal) s.sim->signal(way.signal);
        ASSERT_TRUE(s.recorder->waitForOutput("was lost while reading", 20000))
            << s.recorder->errText();
        EXPECT_NE(s.recorder->errText().find(link +
                                             " was lost while reading: the device went away.\n"
                                             "kalvex_record waits for " +
                                             link + " to come back; Ctrl-C stops it."),
                  std::string::npos)
            << s.recorder->errText();
        expectNoStaleReason(s.recorder->errText());
        s.sim->wait(10000);
        // Gone for good, as udev removes an unplugged adapter's node.
        fs::remove(link);

        ChildProcess again({KALVEX_SIM_PATH, "--link", link, "--rate-code", "20"});
        ASSERT_TRUE(s.recorder->waitForOutput(link + " is there: reading goes on.", 20000))
            << s.recorder->errText();
        const auto readings = [&] {
            const std::string& err = s.recorder->errText();
            std::size_t n = 0;
            for (auto at = err.find("reading frames"); at != std::string::npos;
                 at = err.find("reading frames", at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                s.recorder->waitForOutput("\x01", 100);  // takes in what was said
                return readings() >= 2;
            },
            20000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        EXPECT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    }
}

// The samples of `channels` channels at rate code 20 that the simulator
// sends from `time` on, frame by frame.
std::vector<std::vector<std::vector<std::int32_t>>> sentFrom(int channels, const char* time,
                                                             int frames)
{
    sim::FrameConfig config;
    config.channels = channels;
    config.start = *sim::parseTime(time, config.start);
    return sentCounts(config, frames);
}

std::vector<std::string> simArgs(const std::string& link, const char* channels, const char* time,
                                 std::vector<std::string> more)
{
    std::vector<std::string> args = {KALVEX_SIM_PATH, "--link",   link,         "--fast",
                                     "--rate-code",   "20",       "--channels", channels,
                                     "--date",        "26-12-15", "--time",     time};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each channel's samples in the day file, run after run.
std::vector<std::vector<std::int32_t>> runsIn(const std::string& archive, const std::string& chan)
{
    std::vector<std::vector<std::int32_t>> runs;
    for (const auto& t : readMseed(sdsFile(archive, chan, "2026.349")).traces)
        runs.push_back(t.samples);
    return runs;
}

// The recorder stopped and started again on a line that goes on: the
// archive holds every sample from the first frame to the last, once.
TEST(RecorderRestart, NoSampleIsLostOrDoubledAcrossARestart)
{
    ScratchDir dir;
    const std::string link = dir.path() + "/tty";
    const std::string archive = dir.path() + "/archive";
    // Six frames, six quiet seconds in which the recorder is restarted (a
    // frame not begun waits for the next reader), six frames.
    ChildProcess sim(simArgs(link, "123", "12:00:00", {"--frames", "12", "--burst", "7:1:6"}));
    ASSERT_TRUE(sim.waitForOutput("/", 10000, true)) << sim.errText();
    for (const int upTo : {6, 12}) {
        SCOPED_TRACE(upTo);
        ChildProcess recorder(
            {KALVEX_RECORD_PATH, "--archive", archive, "--flush-seconds", "1", link});
        ASSERT_TRUE(waitUntil(
            [&] {
                std::size_t n = 0;
                for (const auto& run : runsIn(archive, "EHE")) n += run.size();
                return n >= static_cast<std::size_t>(upTo) * 100;
            },
            30000))
            << recorder.errText();
        recorder.signal(SIGTERM);
        ASSERT_EQ(recorder.wait(10000), 0) << recorder.errText();
        EXPECT_NE(recorder.errText().find("; frames 6, gaps 0,"), std::string::npos)
            << recorder.errText();
    }
    const auto sent = sentFrom(3, "12:00:00", 12);
    const char* chans[] = {"EHZ", "EHN", "EHE"};
    for (int c = 0; c < 3; ++c) {
        const auto runs = runsIn(archive, chans[c]);
        ASSERT_EQ(runs.size(), 1u) << chans[c] << ": one run through the restart";
        EXPECT_EQ(runs[0], framesOf(sent, c, 0, 12)) << chans[c];
    }
}

// A device that goes and comes back costs what was sent while it was away
// and nothing more: the frames before it went, its first frame back and
// those that proved its channels are all recorded, a frame cut by the loss
// is not.
TEST(RecorderDevice, ADeviceBackLosesOnlyWhatItSentWhileAway)
{
    struct Way {
        const char* what;
        const char* channels;
        std::vector<std::string> first;  // the first simulator's options
        int whole;                       // its whole frames
        bool stop;                       // stopped once they are recorded
    };
    const Way ways[] = {
        {"the simulator stopped and started again", "123", {"--frames", "5"}, 5, true},
        {"one channel, the device gone in mid-frame and its pty made again",
         "1",
         {"--frames", "9", "--vanish", "6:200"},
         5,
         false},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        ScratchDir dir;
        const std::string link = dir.path() + "/tty";
        const std::string archive = dir.path() + "/archive";
        const int channels = static_cast<int>(std::string(way.channels).size());
        const char* chans[] = {"EHZ", "EHN", "EHE"};
        const auto samples = [&] {
            std::size_t n = 0;
            for (const auto& run : runsIn(archive, chans[channels - 1])) n += run.size();
            return n;
        };
        ChildProcess recorder(
            {KALVEX_RECORD_PATH, "--archive", archive, "--flush-seconds", "1", link});
        {
            ChildProcess sim(simArgs(link, way.channels, "12:00:00", way.first));
            ASSERT_TRUE(sim.waitForOutput("/", 10000, true)) << sim.errText();
            ASSERT_TRUE(waitUntil(
                [&] { return samples() >= static_cast<std::size_t>(way.whole) * 100; }, 30000))
                << recorder.errText();
            if (way.stop) sim.signal(SIGTERM);
            ASSERT_TRUE(recorder.waitForOutput("was lost while reading", 20000))
                << recorder.errText();
            sim.wait(10000);
        }
        ChildProcess again(simArgs(link, way.channels, "12:00:20", {"--frames", "5"}));
        ASSERT_TRUE(again.waitForOutput("/", 10000, true)) << again.errText();
        ASSERT_TRUE(waitUntil(
            [&] { return samples() >= static_cast<std::size_t>(way.whole + 5) * 100; }, 30000))
            << recorder.errText();
        recorder.signal(SIGTERM);
        ASSERT_EQ(recorder.wait(10000), 0) << recorder.errText();
        const auto before = sentFrom(channels, "12:00:00", way.whole);
        const auto after = sentFrom(channels, "12:00:20", 5);
        for (int c = 0; c < channels; ++c) {
            const auto runs = runsIn(archive, chans[c]);
            ASSERT_EQ(runs.size(), 2u) << chans[c];
            EXPECT_EQ(runs[0], framesOf(before, c, 0, way.whole)) << chans[c];
            EXPECT_EQ(runs[1], framesOf(after, c, 0, 5)) << chans[c];
        }
        for (int c = channels; c < 3; ++c)
            EXPECT_FALSE(fs::exists(sdsFile(archive, chans[c], "2026.349")));
    }
}

}  // namespace
}  // namespace kalvex::testing
