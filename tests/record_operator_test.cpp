#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "record_roundtrip.h"

// What the operator is told, through the simulator on a pty and the real
// recorder: the channels the line shows, a line gone quiet, and the live
// line in a terminal of a given width.
namespace kalvex::testing {
namespace {

std::vector<std::string> simFrames(int channels, int frames, bool fast = true)
{
    const char* sets[] = {"", "1", "12", "123"};
    std::vector<std::string> o = {"--channels", sets[channels], "--frames", std::to_string(frames),
                                  "--date",     "26-12-15",     "--time",   "12:00:00"};
    if (fast) o.insert(o.begin(), "--fast");
    return o;
}

// A digitizer of each channel count, with the default --channels auto and
// with a --channels that is right or wrong: nothing is ever recorded under
// a set the line contradicts, and what is recorded is what was sent.
TEST(RecorderChannels, TheLineTellsTheChannelsAndAWrongSetIsRefused)
{
    struct Case {
        const char* what;
        int sent;
        std::vector<std::string> options;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"one channel, learnt", 1, {}, 0, "the digitizer sends 1 channel"},
        {"two channels, learnt", 2, {}, 0, "the digitizer sends 2 channels"},
        {"three channels, learnt", 3, {}, 0, "the digitizer sends 3 channels"},
        {"two channels, given", 2, {"--channels", "12"}, 0, "EHZ, EHN at 100 sps"},
        {"three sent, two given",
         3,
         {"--channels", "12"},
         2,
         "the digitizer sends 3 channels; --channels says 12: give --channels 123"},
        {"one sent, three given",
         1,
         {"--channels", "123"},
         2,
         "the digitizer sends 1 channel; --channels says 123: give --channels 1"},
    };
    const char* names[] = {"EHZ", "EHN", "EHE"};
    constexpr int kFrames = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordSession s(simFrames(c.sent, kFrames), c.options);
        ASSERT_TRUE(s.recorder);
        if (c.status == 0) {
            ASSERT_TRUE(
                waitUntil([&] { return s.samplesIn(s.file("EHZ", "2026.349")) >= 1200; }, 30000))
                << s.recorder->errText();
            s.recorder->signal(SIGTERM);
        }
        ASSERT_EQ(s.recorder->wait(30000), c.status) << s.recorder->errText();
        EXPECT_NE(s.recorder->errText().find(c.said), std::string::npos) << s.recorder->errText();
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(s.archive + "/2026")) << "nothing written under a wrong set";
            continue;
        }
        sim::FrameConfig config;
        config.channels = c.sent;
        const auto sent = sentCounts(config, kFrames);
        for (int ch = 0; ch < 3; ++ch) {
            const std::string path = s.file(names[ch], "2026.349");
            if (ch >= c.sent) {
                EXPECT_FALSE(fs::exists(path)) << path;
                continue;
            }
            const auto read = readMseed(path);
            ASSERT_TRUE(read.ok) << read.error;
            ASSERT_EQ(read.traces.size(), 1u) << "one run, no noise, no gap";
            const ReadTrace& t = read.traces[0];
            // Every frame, from the port's first, whatever the set.
            EXPECT_EQ(t.samples, framesOf(sent, ch, 0, kFrames)) << names[ch];
            EXPECT_EQ(t.start, microsOf(2026, 349, 12, 0, 0));
        }
    }
}

// A digitizer that stops sending (the simulator stopped) leaves the port
// open and quiet: that is told, and so is its return, and the summary
// counts the silence.
TEST(RecorderSilence, AStoppedDigitizerIsToldAndItsReturnToo)
{
    RecordSession s(simFrames(3, 600, false), {"--silence", "2"});
    ASSERT_TRUE(s.recorder);
    ASSERT_TRUE(s.recorder->waitForOutput("the digitizer sends 3 channels", 20000))
        << s.recorder->errText();
    s.sim->signal(SIGSTOP);
    ASSERT_TRUE(s.recorder->waitForOutput("no frame for 2 s from " + s.dir.path() + "/tty", 20000))
        << s.recorder->errText();
    EXPECT_NE(s.recorder->errText().find("(last at 2"), std::string::npos);
    s.sim->signal(SIGCONT);
    ASSERT_TRUE(s.recorder->waitForOutput("frames come again from", 20000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    EXPECT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    EXPECT_NE(s.recorder->errText().find(", silences 1"), std::string::npos)
        << s.recorder->errText();
}

// The recorder with a terminal of its own: a pty of `columns` columns.
struct TerminalRun {
    TerminalRun(const std::vector<std::string>& args, unsigned short columns)
    {
        winsize size{24, columns, 0, 0};
        pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~TerminalRun()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0) ::close(master);
    }
    // What it wrote in the next `millis`.
    std::string read(int millis)
    {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    void resize(unsigned short columns)
    {
        // The kernel sends SIGWINCH to the terminal's foreground group.
        winsize size{24, columns, 0, 0};
        ::ioctl(master, TIOCSWINSZ, &size);
    }
    int stop()
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int master = -1;
    pid_t pid = -1;
};

// The live lines drawn in `text`: what follows each "\r\033[K".
std::vector<std::string> liveLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = text.find("\r\033[K"); at != std::string::npos;
         at = text.find("\r\033[K", at + 1)) {
        const std::size_t from = at + 4;
        const std::size_t end = text.find_first_of("\r\n", from);
        const std::string line = text.substr(from, end - from);
        if (line.starts_with("frames ")) lines.push_back(line);
    }
    return lines;
}

TEST(RecorderTerminal, TheLiveLineFitsTheTerminalAndFollowsItsResize)
{
    ScratchDir dir;
    ChildProcess sim({KALVEX_SIM_PATH, "--link", dir.path() + "/tty", "--frames", "600"});
    ASSERT_TRUE(sim.waitForOutput("/", 10000, true));
    TerminalRun run(
        {KALVEX_RECORD_PATH, "--archive", dir.path() + "/archive", "--share",
         dir.path() + "/share-with-a-long-name-for-the-status-line", dir.path() + "/tty"},
        80);
    ASSERT_GT(run.pid, 0);
    const std::string wide = run.read(6000);
    run.resize(50);
    run.read(1500);  // a line may be drawn as the size changes
    const std::string narrow = run.read(2500);
    EXPECT_EQ(run.stop(), 0);

    const auto before = liveLines(wide);
    ASSERT_FALSE(before.empty()) << wide;
    for (const std::string& line : before) {
        EXPECT_LE(line.size(), 79u) << line;
        for (const char* must : {"frames ", "gaps ", "errors "})
            EXPECT_NE(line.find(must), std::string::npos) << line;
    }
    EXPECT_NE(before.back().find("records "), std::string::npos) << before.back();
    const auto after = liveLines(narrow);
    ASSERT_FALSE(after.empty()) << narrow;
    for (const std::string& line : after) EXPECT_LE(line.size(), 49u) << line;

    // Messages on a terminal carry their time.
    int timed = 0;
    const std::regex stamped(R"(\d\d:\d\d:\d\dZ )");
    for (std::size_t at = wide.find("kalvex_record: "); at != std::string::npos;
         at = wide.find("kalvex_record: ", at + 1)) {
        ASSERT_GE(at, 10u);
        EXPECT_TRUE(std::regex_match(wide.substr(at - 10, 10), stamped)) << wide.substr(0, at + 20);
        ++timed;
    }
    EXPECT_GE(timed, 3);
}

}  // namespace
}  // namespace kalvex::testing
