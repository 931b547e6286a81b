#include "record/recorder_program.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "acquisition/read_loop.h"
#include "platform/mseed_packer.h"
#include "platform/qt_device_watch.h"
#include "platform/qt_scheduler.h"
#include "platform/qt_serial_port.h"
#include "record/accept_watch.h"
#include "record/archive.h"
#include "record/options.h"
#include "record/pty_share.h"
#include "record/recorder.h"
#include "record/recorder_view.h"
#include "record/sds.h"
#include "record/status.h"

namespace kalvex::record {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const char byte = static_cast<char>(number);
    const ssize_t n = ::write(signalPipe[1], &byte, 1);
    (void)n;
}

std::int64_t hostNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t steadyMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// After a take that filled its buffer the share is left alone this long,
// so a reader that writes without end is held in the kernel's buffer at
// the cost of a read now and then.
constexpr int kShareFloodPauseMillis = 100;

// Messages and the status line share stderr: on a terminal the live line is
// cleared before a message and drawn again after it.
class Console {
public:
    Console() : live_(::isatty(STDERR_FILENO) == 1) {}
    bool live() const { return live_; }
    void say(const std::string& message)
    {
        if (live_ && shown_) std::fputs("\r\033[K", stderr);
        std::fprintf(stderr, "kalvex_record: %s\n", message.c_str());
        if (live_ && shown_) std::fprintf(stderr, "%s", last_.c_str());
        std::fflush(stderr);
    }
    void status(const std::string& line)
    {
        if (live_) {
            last_ = line;
            shown_ = true;
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
            std::fflush(stderr);
        } else {
            say(line);
        }
    }
    void endLine()
    {
        if (live_ && shown_) std::fputs("\n", stderr);
        shown_ = false;
    }

private:
    bool live_;
    bool shown_ = false;
    std::string last_;
};

MonitorState startState(ChannelSet set)
{
    // The monitors' start-up values; the recorder reads counts, not volts.
    MonitorState s;
    s.countsPerVolt = 83886;
    s.rangeDivisor = 10;
    s.removeDc = 1;
    s.timeWindow = 999;
    s.stripCount = -1;
    s.ch1On = 1;
    s.ch2On = set != ChannelSet::Ch1Only ? 1 : 0;
    s.ch3On = set == ChannelSet::Ch1Ch2Ch3 ? 1 : 0;
    return s;
}

std::string describe(const Options& o, const std::string& device, const std::string& archive)
{
    const auto& c = o.codes;
    std::string channels;
    for (int i = 0; i < channelCount(o.set); ++i)
        channels += (i ? "," : "") + c.channels[static_cast<std::size_t>(i)];
    if (c.channels[0].empty()) channels = "channel codes from the sample rate";
    return "recording " + device + " into " + archive + " as " + c.network + "." + c.station + "." +
           c.location + " " + channels + ", time from the " +
           (o.clock == ClockSource::Host ? "host's clock" : "digitizer's headers");
}

}  // namespace

int runRecorder(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const ParsedOptions parsed = parseOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "kalvex_record: %s\nTry 'kalvex_record --help'.\n",
                     parsed.error.c_str());
        return 2;
    }
    const Options& o = *parsed.options;
    if (o.help) {
        std::fputs(helpText().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("kalvex_record %s\n", KALVEX_VERSION);
        return 0;
    }

    Console console;
    const std::string device = devicePath(o.device);
    const std::string archiveRoot =
        o.archive.empty() ? defaultArchive(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"))
                          : o.archive;
    if (const auto check = checkWritableFolder(archiveRoot); !check.ok) {
        console.say("the archive cannot be written: " + check.error);
        return 1;
    }
    std::vector<std::unique_ptr<PtyShare>> shares;
    for (const std::string& path : o.shares) {
        std::string error;
        auto share = PtyShare::create(path, error);
        if (!share) {
            console.say("the share cannot be made: " + error);
            return 1;
        }
        // Not fatal: the share still serves this program's own user.
        if (!share->openToGroupOf(device, error))
            console.say("the share " + path + " is open to this user only: " + error);
        shares.push_back(std::move(share));
    }
    console.say(describe(o, device, archiveRoot));
    for (const auto& share : shares)
        console.say("sharing the line at " + share->link() + " (" + share->slavePath() + ")");

    if (::pipe(signalPipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The terminal of an ssh session that drops: a stop like any other.
    sigaction(SIGHUP, &action, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvex_record"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KALVEX_VERSION));

    const auto say = [&](const std::string& m) { console.say(m); };
    Archive archive(makePosixFileSink(archiveRoot), hourOfRecords(channelCount(o.set), 100), say);
    Recorder recorder({archiveRoot, o.codes, o.set, o.clock}, makeMseedPacker, archive, say);

    int exitCode = 0;
    bool everRead = false;
    AcceptWatch acceptWatch(60 * kMicrosPerSecond);
    RecorderView view(
        say,
        [&](const PortFailure& f) {
            if (f.kind == PortFailure::Kind::Lost) acceptWatch.idle();
            // A device that never opened is the operator's to mend; a lost
            // one is waited for and read again.
            if (f.kind == PortFailure::Kind::OpenFailed && !everRead) {
                exitCode = 1;
                QTimer::singleShot(0, &app, [&] { QCoreApplication::exit(1); });
            }
        },
        [&] { acceptWatch.reading(hostNow()); });

    MonitorState state = startState(o.set);
    QtSerialPort port(PortTable({device}));
    QtScheduler scheduler(&app);
    QtDeviceWatch watch;
    ReadLoop loop(state, port, scheduler, view, watch);
    loop.keepProvingFrames(true);
    if (!shares.empty())
        port.setTap([&](std::span<const std::uint8_t> bytes) {
            for (const auto& share : shares) share->offer(bytes);
        });
    std::vector<std::unique_ptr<QSocketNotifier>> shareNotifiers;
    for (const auto& share : shares) {
        auto notifier = std::make_unique<QSocketNotifier>(share->fd(), QSocketNotifier::Read);
        PtyShare* const from = share.get();
        QSocketNotifier* const wake = notifier.get();
        QObject::connect(wake, &QSocketNotifier::activated, [&, from, wake] {
            // A request still queued for the device is not joined by another:
            // at the line's speed the queue would only grow.
            const bool ready = state.portOpen == 1 && port.bytesToWrite() == 0;
            const PtyShare::Taken taken = from->takeRequests(steadyMillis(), ready);
            if (taken.request) loop.sendRequest();
            if (taken.full) {
                wake->setEnabled(false);
                QTimer::singleShot(kShareFloodPauseMillis, wake,
                                   [wake] { wake->setEnabled(true); });
            }
        });
        shareNotifiers.push_back(std::move(notifier));
    }
    int rate = 0;
    loop.setBlockHandler([&](const FrameBlock& block) {
        everRead = true;
        acceptWatch.accepted();
        recorder.frame(block.bytes, block.header, {hostNow(), block.waited});
        if (recorder.counts().rate != rate) {
            rate = recorder.counts().rate;
            archive.setCapacity(hourOfRecords(channelCount(block.set), rate));
        }
    });

    const auto figures = [&] {
        const RecorderCounts& c = recorder.counts();
        StatusFigures f{c.frames,
                        c.rate,
                        c.lastSampleTime,
                        archive.recordsWritten(),
                        archive.bytesWritten(),
                        c.gaps,
                        archive.writeErrors(),
                        archive.dropped(),
                        archive.waiting(),
                        acceptWatch.overdueSince().value_or(0),
                        {}};
        f.overlaps = archive.overlaps();
        for (const auto& share : shares)
            f.shares.push_back({share->link(), share->bytesSent(), share->bytesDropped(),
                                share->requestsPassed(), share->requestsRefused()});
        return f;
    };

    QTimer request;
    QObject::connect(&request, &QTimer::timeout, [&] { loop.timer2Tick(); });
    request.start(60000);
    QTimer flush;
    QObject::connect(&flush, &QTimer::timeout, [&] {
        recorder.flush();
        archive.sync();
    });
    flush.start(o.flushSeconds * 1000);
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, [&] {
        if (archive.failing()) archive.drain();
        if (const auto message = acceptWatch.check(hostNow())) console.say(*message);
    });
    retry.start(1000);
    QTimer status;
    QObject::connect(&status, &QTimer::timeout, [&] { console.status(statusLine(figures())); });
    status.start(console.live() ? 1000 : 60000);

    bool stopping = false;
    const auto finish = [&] {
        if (stopping) return;
        stopping = true;
        loop.stop();
        recorder.flush();
        const bool complete = archive.sync();
        archive.close();
        console.endLine();
        const RecorderCounts& c = recorder.counts();
        console.say("stopped: " + statusLine(figures()) +
                    (c.timeFallbacks
                         ? ", " + std::to_string(c.timeFallbacks) + " frames timed by the host"
                         : std::string()));
        // Anything lost in the run, even with the queue empty now, is
        // failure: 0 promises that every sample was written.
        constexpr int kRecordsLost = 3;
        if (!complete) {
            console.say("LOST: " + std::to_string(archive.waiting()) +
                        " records could not be written to " + archiveRoot);
            exitCode = kRecordsLost;
        }
        if (archive.dropped()) {
            console.say("LOST: " + std::to_string(archive.dropped()) +
                        " records dropped while the archive could not be written");
            exitCode = kRecordsLost;
        }
    };
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        const ssize_t n = ::read(signalPipe[0], &byte, 1);
        (void)n;
        finish();
        QCoreApplication::exit(exitCode);
    });

    loop.choosePort(1);
    int code = 0;
    try {
        code = QCoreApplication::exec();
    } catch (const std::exception& e) {
        console.say(std::string("stopped by an error: ") + e.what());
        code = 1;
    }
    finish();
    return code != 0 ? code : exitCode;
}

}  // namespace kalvex::record
