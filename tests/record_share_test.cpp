// kalvex_record sharing its line: the simulator on a pty, the recorder on
// its other end, monitors and stand-in readers on the recorder's shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "app/form1.h"
#include "platform/device_holders.h"
#include "platform/qt_serial_port.h"
#include "qt_helpers.h"
#include "record_roundtrip.h"

namespace kalvex::testing {
namespace {

// The recorder's closing summary: its frames, then each share's bytes and
// requests.
struct Summary {
    long frames = -1;
    std::vector<std::pair<long, long>> shares;    // sent, dropped
    std::vector<std::pair<long, long>> requests;  // passed, refused
};

Summary summaryOf(const std::string& err)
{
    Summary s;
    const auto stopped = err.find("stopped: ");
    if (stopped == std::string::npos) return s;
    const std::string line = err.substr(stopped, err.find('\n', stopped) - stopped);
    std::smatch m;
    if (std::regex_search(line, m, std::regex("frames ([0-9]+)"))) s.frames = std::stol(m[1]);
    const std::regex share(": sent ([0-9]+) bytes, dropped ([0-9]+)");
    for (std::sregex_iterator i(line.begin(), line.end(), share), end; i != end; ++i)
        s.shares.emplace_back(std::stol((*i)[1]), std::stol((*i)[2]));
    const std::regex requests("requests passed ([0-9]+), refused ([0-9]+)");
    for (std::sregex_iterator i(line.begin(), line.end(), requests), end; i != end; ++i)
        s.requests.emplace_back(std::stol((*i)[1]), std::stol((*i)[2]));
    return s;
}

// Whatever the simulator says it received from its reader, in order.
std::string receivedBySimulator(const std::string& err)
{
    std::string all;
    const std::regex line("received \"([^\"]*)\"");
    for (std::sregex_iterator i(err.begin(), err.end(), line), end; i != end; ++i) all += (*i)[1];
    return all;
}

// Takes in what the simulator said so far.
std::string receivedSoFar(ChildProcess& sim)
{
    sim.waitForOutput("\x01", 100);  // never said: just takes in what was
    return receivedBySimulator(sim.errText());
}

long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// The seconds of the time in the window's date and time text.
int shownSecond(const Form1& w)
{
    const QString t = qobject_cast<QLineEdit*>(w.control(Ctl::Text3))->text();
    return t.right(2).toInt();
}

void openPort(Form1& w)
{
    chooseItem(qobject_cast<QComboBox*>(w.control(Ctl::Combo1)), 0);
}

TEST(RecordShare, AMonitorOnAShareReadsTheRecordersFramesAndIsToldWhenItStops)
{
    ScratchDir shares;
    const std::string share = shares.path() + "/share";
    // Three seconds before the first frame: time for the monitor to open.
    RecordSession s({"--rate-code", "20", "--frames", "6", "--burst", "1:1:3"}, {"--share", share});
    ASSERT_TRUE(s.recorder) << s.sim->errText();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(share); }, 10000)) << s.recorder->errText();

    QtSerialPort port(PortTable({share}));
    Form1 w(kMiniLayout, port);
    w.show();
    openPort(w);
    ASSERT_TRUE(waitFor([&] { return w.state().blockCount >= 5; }, 30000)) << w.state().blockCount;
    EXPECT_EQ(shownSecond(w), 5) << "the sixth frame, 12:00:05";

    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    const Summary summary = summaryOf(s.recorder->errText());
    // The monitor reads its first frame for the rate only; the recorder keeps it.
    EXPECT_EQ(summary.frames, w.state().blockCount + 1) << s.recorder->errText();
    ASSERT_EQ(summary.shares.size(), 1u) << s.recorder->errText();
    EXPECT_EQ(summary.shares[0].second, 0) << "a reader that keeps up loses nothing";
    EXPECT_FALSE(fs::exists(share)) << "the share's link goes with the recorder";

    // The monitor is told why its line went, in words of its own.
    QMessageBox* message = nullptr;
    ASSERT_TRUE(waitFor([&] {
        message = w.findChild<QMessageBox*>("portMessage");
        return message && message->isVisible();
    }));
    EXPECT_EQ(
        message->text().section('\n', 0, 0).toStdString(),
        "Port 1 (" + share + ") was lost while reading: the recorder sharing this line stopped.");
}

// A device another program holds: the recorder names it and points to
// the share, whoever it is, and ends with 1 for a service to try again.
TEST(RecordShare, ADeviceHeldByAnotherProgramIsNamedWithItsHolder)
{
    struct Holder {
        const char* what;
        bool anotherRecorder;  // else this test, through Qt's port as a monitor holds it
    };
    for (const Holder holder : {Holder{"this test", false}, Holder{"a recorder", true}}) {
        SCOPED_TRACE(holder.what);
        RecordSession s({"--rate-code", "20"}, {});
        ASSERT_TRUE(s.recorder) << s.sim->errText();
        const std::string device = s.dir.path() + "/tty";
        ASSERT_TRUE(s.recorder->waitForOutput("reading frames", 20000)) << s.recorder->errText();
        std::optional<QtSerialPort> port;
        std::string expected = "(kalvex_record, pid " + std::to_string(s.recorder->pid()) + ")";
        if (!holder.anotherRecorder) {
            // The recorder lets go; this test takes the line as a monitor would.
            s.recorder->signal(SIGTERM);
            ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
            port.emplace(PortTable({device}));
            port->setCommPort(1);
            ASSERT_TRUE(port->open());
            expected = "(" + programOf(static_cast<int>(::getpid())) + ", pid " +
                       std::to_string(::getpid()) + ")";
        }
        ChildProcess second({KALVEX_RECORD_PATH, "--archive", s.dir.path() + "/b", device});
        EXPECT_EQ(second.wait(20000), 1) << second.errText();
        EXPECT_NE(second.errText().find(device +
                                        " could not be opened: another program has it "
                                        "open " +
                                        expected + ".\n"),
                  std::string::npos)
            << second.errText();
        EXPECT_NE(second.errText().find("If kalvex_record is recording it, watch through its "
                                        "--share PATH."),
                  std::string::npos)
            << second.errText();
    }
}

// One share never opened, one opened and never read, and the line at its
// fastest: the recorder keeps every sample all the same.
TEST(RecordShare, SharesNobodyReadsDoNotSlowRecording)
{
    constexpr int kFrames = 20;
    ScratchDir shares;
    const std::string unread = shares.path() + "/unread";
    const std::string stalled = shares.path() + "/stalled";
    sim::FrameConfig config;
    config.rateCode = 255;
    const auto sent = sentCounts(config, kFrames);

    // A pause first so that the stalled reader is there before the burst.
    RecordSession s({"--rate-code", "255", "--frames", std::to_string(kFrames), "--burst",
                     "1:" + std::to_string(kFrames) + ":2"},
                    {"--flush-seconds", "1", "--share", unread, "--share", stalled});
    ASSERT_TRUE(s.recorder) << s.sim->errText();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(stalled); }, 10000)) << s.recorder->errText();
    const int stall = ::open(stalled.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(stall, 0);

    const std::size_t expected = kFrames * 1275u;
    const std::string last = s.file("GHE", "2026.349");
    ASSERT_TRUE(waitUntil([&] { return s.samplesIn(last) >= expected; }, 60000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    ::close(stall);

    const Summary summary = summaryOf(s.recorder->errText());
    EXPECT_EQ(summary.frames, kFrames) << s.recorder->errText();
    ASSERT_EQ(summary.shares.size(), 2u) << s.recorder->errText();
    for (const auto& [bytes, dropped] : summary.shares) EXPECT_GT(dropped, 0) << bytes;
    const char* chans[] = {"GHZ", "GHN", "GHE"};
    for (int c = 0; c < 3; ++c) {
        const auto read = readMseed(s.file(chans[c], "2026.349"));
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 1u) << chans[c] << ": one run, no gap";
        EXPECT_EQ(read.traces[0].start, microsOf(2026, 349, 12, 0, 0));
        EXPECT_EQ(read.traces[0].samples, framesOf(sent, c, 0, kFrames)) << chans[c];
    }
    EXPECT_FALSE(fs::exists(unread));
    EXPECT_FALSE(fs::exists(stalled));
}

TEST(RecordShare, OnlyTheRequestCharacterReachesTheDevice)
{
    ScratchDir shares;
    const std::string share = shares.path() + "/share";
    RecordSession s({"-v", "--rate-code", "1", "--channels", "1"}, {"--share", share});
    ASSERT_TRUE(s.recorder) << s.sim->errText();
    // The recorder's own two first (at the open and after the first header),
    // so that none of them is still on its way when the reader writes: a
    // request then waits for the device and the reader's are all refused.
    ASSERT_TRUE(waitUntil([&] { return receivedSoFar(*s.sim).size() >= 2; }, 10000))
        << s.sim->errText();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(share); }, 10000));

    const int reader = ::open(share.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string written = "x>y>\r\n\x03q>>";
    ASSERT_EQ(::write(reader, written.data(), written.size()),
              static_cast<ssize_t>(written.size()));
    // The recorder's two and one of the reader's four: the others came
    // within the same second.
    const bool all = waitUntil([&] { return receivedSoFar(*s.sim).size() >= 3; }, 10000);
    ::close(reader);
    EXPECT_TRUE(all) << s.sim->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    EXPECT_EQ(receivedSoFar(*s.sim), ">>>") << s.sim->errText();
    const Summary summary = summaryOf(s.recorder->errText());
    EXPECT_EQ(summary.requests, (std::vector<std::pair<long, long>>{{1, 3}}))
        << s.recorder->errText();
}

// Whoever may open a share may write '>' to it without end (`yes '>'`): the
// device gets one a second at most, the recorder's memory stays as it was,
// and every frame is recorded.
TEST(RecordShare, AFloodOfRequestsPassesOneASecondAndCostsNoMemory)
{
    constexpr int kFrames = 10;
    ScratchDir shares;
    const std::string share = shares.path() + "/share";
    sim::FrameConfig config;
    config.rateCode = 255;
    const auto sent = sentCounts(config, kFrames);
    // Paced, a frame a second: the flood falls in the middle of the run.
    RecordSession s({"-v", "--rate-code", "255", "--frames", std::to_string(kFrames)},
                    {"--flush-seconds", "1", "--share", share});
    ASSERT_TRUE(s.recorder) << s.sim->errText();
    ASSERT_TRUE(waitUntil([&] { return receivedSoFar(*s.sim).size() >= 2; }, 20000))
        << s.sim->errText();
    ASSERT_TRUE(fs::is_symlink(share)) << s.recorder->errText();
    const std::size_t own = receivedSoFar(*s.sim).size();
    const long before = residentKb(s.recorder->pid());

    const auto start = std::chrono::steady_clock::now();
    ChildProcess flood({"/usr/bin/timeout", "5", "/bin/sh", "-c", "exec yes '>' >\"$0\"", share});
    flood.wait(30000);
    const long after = residentKb(s.recorder->pid());
    // Unbounded, the flood grew the recorder by 13 MB a second. A sanitized
    // recorder keeps freed memory in quarantine for a while, so it gets more
    // room than the few MB a plain build stays within.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kRoomKb = 16384;
#else
    constexpr long kRoomKb = 4096;
#endif
    EXPECT_LT(after - before, kRoomKb) << before << " kB before the flood, " << after << " after";

    const std::string last = s.file("GHE", "2026.349");
    ASSERT_TRUE(waitUntil([&] { return s.samplesIn(last) >= kFrames * 1275u; }, 60000))
        << s.recorder->errText();
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();

    const std::size_t passed = receivedSoFar(*s.sim).size() - own;
    EXPECT_GE(passed, 1u);
    EXPECT_LE(passed, static_cast<std::size_t>(seconds) + 1) << "in " << seconds << " s";
    const Summary summary = summaryOf(s.recorder->errText());
    ASSERT_EQ(summary.requests.size(), 1u) << s.recorder->errText();
    EXPECT_EQ(summary.requests[0].first, static_cast<long>(passed));
    EXPECT_GT(summary.requests[0].second, 1000) << "the rest refused and counted";
    EXPECT_EQ(summary.frames, kFrames) << s.recorder->errText();
    const char* chans[] = {"GHZ", "GHN", "GHE"};
    for (int c = 0; c < 3; ++c) {
        const auto read = readMseed(s.file(chans[c], "2026.349"));
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 1u) << chans[c] << ": one run, no gap";
        EXPECT_EQ(read.traces[0].samples, framesOf(sent, c, 0, kFrames)) << chans[c];
    }
}

// An ssh session that drops hangs the recorder up: it stops as for SIGTERM,
// everything written and its link gone. The link's temporary name is its
// own: a file beside the link that it did not make is left as it was.
TEST(RecordShare, AHangupStopsAsSigtermAndOnlyTheRecordersOwnFilesGo)
{
    ScratchDir shares;
    const std::string share = shares.path() + "/share";
    std::ofstream(share + ".new") << "someone's";
    // Flushed only at the stop, so a stop without one loses the tail.
    RecordSession s({"--rate-code", "255", "--frames", "40"},
                    {"--flush-seconds", "3600", "--share", share});
    ASSERT_TRUE(s.recorder) << s.sim->errText();
    ASSERT_TRUE(s.recorder->waitForOutput("reading frames", 20000)) << s.recorder->errText();
    ASSERT_TRUE(fs::is_symlink(share));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    s.recorder->signal(SIGHUP);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();

    const long frames = summaryOf(s.recorder->errText()).frames;
    ASSERT_GT(frames, 0) << s.recorder->errText();
    sim::FrameConfig config;
    config.rateCode = 255;
    const auto sent = sentCounts(config, static_cast<int>(frames) + 1);
    const char* chans[] = {"GHZ", "GHN", "GHE"};
    for (int c = 0; c < 3; ++c) {
        const auto read = readMseed(s.file(chans[c], "2026.349"));
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 1u);
        EXPECT_EQ(read.traces[0].samples, framesOf(sent, c, 1, static_cast<int>(frames) + 1));
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(shares.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"share.new"});
    std::ifstream kept(share + ".new");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone's");
}

// A monitor that comes while the recorder runs starts at the frame in
// progress, not at what the share held before it came.
TEST(RecordShare, ALateMonitorGetsTheLiveStream)
{
    ScratchDir shares;
    const std::string share = shares.path() + "/share";
    RecordSession s({"-v", "--rate-code", "255"}, {"--share", share});
    ASSERT_TRUE(s.recorder) << s.sim->errText();
    // Frames 1 to 4 (12:00:00 to 12:00:03) are gone before the monitor comes.
    ASSERT_TRUE(s.sim->waitForOutput("frame 4 sent", 20000)) << s.sim->errText();

    QtSerialPort port(PortTable({share}));
    Form1 w(kMiniLayout, port);
    w.show();
    openPort(w);
    ASSERT_TRUE(waitFor([&] { return w.state().blockCount >= 1; }, 20000));
    // Its first header is frame 5's at the earliest; the first it counts is
    // 6's, 12:00:05.
    EXPECT_GE(shownSecond(w), 5);
}

// A monitor whose line went away never takes the device when its path comes
// back held by a recorder (a USB adapter replugged under the same name, a
// pty whose number came back; the recorder opened it by another path). The
// resume is refused as a first open is, holder named, and waits no more;
// the recorder keeps every frame.
TEST(MonitorResume, ADeviceARecorderTookMeanwhileIsRefusedAndTheArchiveIsWhole)
{
    ScratchDir dir;
    const std::string device = dir.path() + "/tty";
    std::optional<ChildProcess> first(
        std::in_place,
        std::vector<std::string>{KALVEX_SIM_PATH, "--link", device, "--rate-code", "20"});
    ASSERT_TRUE(first->waitForOutput("/", 10000, true)) << first->errText();
    QtSerialPort port(PortTable({device}));
    Form1 w(kMiniLayout, port);
    w.show();
    openPort(w);
    ASSERT_TRUE(waitFor([&] { return w.state().blockCount >= 1; }, 20000));
    first->signal(SIGTERM);
    first->wait(10000);
    ASSERT_TRUE(waitFor([&] { return w.readLoop().waitingForDevice(); }));

    // The new line, recorded through a name of its own before the monitor's
    // path comes back to it.
    constexpr int kFrames = 6;
    const std::string other = dir.path() + "/other";
    const std::string archive = dir.path() + "/archive";
    ChildProcess sim({KALVEX_SIM_PATH, "--link", other, "--rate-code", "20", "--frames",
                      std::to_string(kFrames)});
    ASSERT_TRUE(sim.waitForOutput("/", 10000, true)) << sim.errText();
    ChildProcess recorder(
        {KALVEX_RECORD_PATH, "--archive", archive, "--flush-seconds", "1", other});
    ASSERT_TRUE(recorder.waitForOutput("reading frames", 20000)) << recorder.errText();
    const std::string renamed = device + ".new";
    ASSERT_EQ(::symlink(fs::read_symlink(other).c_str(), renamed.c_str()), 0);
    ASSERT_EQ(::rename(renamed.c_str(), device.c_str()), 0);

    QMessageBox* message = nullptr;
    ASSERT_TRUE(waitFor([&] {
        message = w.findChild<QMessageBox*>("portMessage");
        return message && message->isVisible() && message->text().contains("could not be opened");
    })) << (message ? message->text().toStdString() : "no message");
    const std::string told = message->text().toStdString();
    EXPECT_TRUE(
        told.starts_with("Port 1 (" + device +
                         ") could not be opened: another program has it open (kalvex_record, "
                         "pid " +
                         std::to_string(recorder.pid()) + ")."))
        << told;
    EXPECT_FALSE(w.readLoop().waitingForDevice());
    EXPECT_EQ(w.state().portOpen, 0);
    // Word for word what choosing the port says.
    QtSerialPort again(PortTable({device}));
    Form1 second(kMiniLayout, again);
    second.show();
    openPort(second);
    QMessageBox* secondMessage = nullptr;
    ASSERT_TRUE(waitFor([&] {
        secondMessage = second.findChild<QMessageBox*>("portMessage");
        return secondMessage && secondMessage->isVisible();
    }));
    EXPECT_EQ(secondMessage->text().toStdString(), told);

    // Every frame after the rate's, as one run.
    const std::string last = archive + "/2026/XX/KALVX/EHE.D/XX.KALVX.00.EHE.D.2026.349";
    const auto samplesIn = [&](const std::string& path) {
        std::size_t n = 0;
        if (fs::exists(path))
            for (const auto& t : readMseed(path).traces) n += t.samples.size();
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return samplesIn(last) >= (kFrames - 1) * 100u; }, 30000))
        << recorder.errText();
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(10000), 0) << recorder.errText();
    EXPECT_EQ(recorder.errText().find("was lost"), std::string::npos) << recorder.errText();
    sim::FrameConfig config;
    config.rateCode = 20;
    const auto sent = sentCounts(config, kFrames);
    const char* chans[] = {"EHZ", "EHN", "EHE"};
    for (int c = 0; c < 3; ++c) {
        const auto read = readMseed(archive + "/2026/XX/KALVX/" + chans[c] + ".D/XX.KALVX.00." +
                                    chans[c] + ".D.2026.349");
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.traces.size(), 1u) << chans[c] << ": no gap";
        const std::size_t frames = read.traces[0].samples.size() / 100;
        ASSERT_GE(frames, std::size_t{kFrames - 1}) << chans[c];
        EXPECT_EQ(read.traces[0].samples,
                  framesOf(sent, c, kFrames - static_cast<int>(frames), kFrames))
            << chans[c];
    }
}

// The other way round: the recorder's device comes held by a monitor. The
// recorder names the holder, waits on, and records once it lets go.
TEST(MonitorResume, ARecorderWaitsOutAMonitorThatHoldsItsDevice)
{
    ScratchDir dir;
    const std::string device = dir.path() + "/tty";
    const std::string other = dir.path() + "/other";
    ChildProcess recorder({KALVEX_RECORD_PATH, "--archive", dir.path() + "/archive", device});
    ASSERT_TRUE(recorder.waitForOutput("waits for " + device + " to appear", 20000))
        << recorder.errText();
    ChildProcess sim({KALVEX_SIM_PATH, "--link", other, "--rate-code", "20"});
    ASSERT_TRUE(sim.waitForOutput("/", 10000, true)) << sim.errText();
    std::optional<QtSerialPort> monitor(std::in_place, PortTable({other}));
    monitor->setCommPort(1);
    ASSERT_TRUE(monitor->open()) << monitor->errorText();
    const std::string renamed = device + ".new";
    ASSERT_EQ(::symlink(fs::read_symlink(other).c_str(), renamed.c_str()), 0);
    ASSERT_EQ(::rename(renamed.c_str(), device.c_str()), 0);

    const std::string refusal = device + " could not be opened: another program has it open (" +
                                programOf(static_cast<int>(::getpid())) + ", pid " +
                                std::to_string(::getpid()) +
                                ").\nkalvex_record reads on once that program lets it go";
    ASSERT_TRUE(recorder.waitForOutput(refusal, 20000)) << recorder.errText();
    EXPECT_TRUE(recorder.running());
    monitor.reset();
    ASSERT_TRUE(recorder.waitForOutput(device + " is there: reading goes on.", 20000))
        << recorder.errText();
    ASSERT_TRUE(recorder.waitForOutput("channels XX.KALVX.00.EHZ", 20000)) << recorder.errText();
    recorder.signal(SIGTERM);
    EXPECT_EQ(recorder.wait(10000), 0) << recorder.errText();
    const std::string& err = recorder.errText();
    EXPECT_EQ(err.find(refusal, err.find(refusal) + 1), std::string::npos) << "told once:\n" << err;
}

}  // namespace
}  // namespace kalvex::testing
