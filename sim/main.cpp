// kalvex_sim: stands in for the digitizer on a pseudo-terminal (or stdout or a
// file) so the monitor can be run and tested without hardware.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/frame_encoder.h"

namespace {

using namespace kalvex::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitUsage = 2;
constexpr auto kHangupPoll = 50ms;

enum class Output { Pty, Stdout, File };

struct Options {
    Output output = Output::Pty;
    std::string filePath;
    std::string linkPath;
    bool now = false;
    bool fast = false;
    bool exitAfter = false;
    bool verbose = false;
    std::optional<unsigned long long> frames;
    FrameConfig frame;
};

volatile sig_atomic_t g_stop = 0;
sigset_t g_waitMask;  // the mask in effect while blocked in ppoll
bool g_verbose = false;

void onStopSignal(int)
{
    g_stop = 1;
}

void trace(const char* fmt, auto... args)
{
    if (!g_verbose) return;
    std::fprintf(stderr, "kalvex_sim: ");
    std::fprintf(stderr, fmt, args...);
    std::fputc('\n', stderr);
}

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: kalvex_sim [options]\n"
        "Simulates the three-channel digitizer. By default opens a pseudo-terminal,\n"
        "prints its slave path and streams one frame a second after the host sends '>'.\n"
        "\n"
        "Output:\n"
        "  --link PATH        also make symlink PATH -> slave (removed on exit)\n"
        "  --stdout           write frames to stdout, starting at once\n"
        "  --file PATH        write frames to PATH, starting at once\n"
        "Streaming:\n"
        "  --now              do not wait for '>' (pty)\n"
        "  --fast             no pacing: as fast as the reader takes the bytes\n"
        "  --frames N         stop after N frames (0: never send; default unlimited)\n"
        "  --exit-after       pty: exit after the last frame instead of staying open\n"
        "  --junk N           N filler bytes ('x') before each frame's sync\n"
        "Frames:\n"
        "  --rate-code N      0..255, samples per second = 5*N (0 means 1); default 20\n"
        "  --channels SET     123 | 12 | 1 | 0 (header only); default 123\n"
        "  --signal C=WAVE    channel C (1..3): sine:FREQ_HZ:AMP_V[:OFFSET_V],\n"
        "                     const:CODE, ramp:STEP, noise:AMP_V\n"
        "                     defaults: 1=sine:1:5 2=sine:3:3 3=sine:7:1\n"
        "  --seed N           noise seed; default 1\n"
        "  --date YY-MM-DD    first frame date, YY 0..127 (20YY); default 26-12-15\n"
        "  --time HH:MM:SS    first frame time; default 12:00:00\n"
        "  \"HDA\" inside sample data: --signal 1=const:0x414448 makes every channel-1\n"
        "  sample 48 44 41 on the wire (codes go low byte first).\n"
        "Faults (frames are numbered from 1 in the order they are made, across\n"
        "reconnections; one the reader left in mid-frame keeps its number, one not\n"
        "begun goes whole to the next reader; BYTES count from the frame's sync \"H\",\n"
        "so 18 is the first block byte; BYTES left out means the middle of the\n"
        "block, 18 + block/2. All but --noise-between and --vanish may be given\n"
        "again for other frames):\n"
        "  --noise-between N  N random bytes (from --seed) before every frame, ahead\n"
        "                     of any --junk filler\n"
        "  --noise-frame K:N  N random bytes before frame K\n"
        "  --cut-frame K[:BYTES]\n"
        "                     frame K ends after BYTES bytes; the next frame comes at\n"
        "                     its usual time\n"
        "  --stall K:SECONDS[:BYTES]\n"
        "                     after BYTES bytes of frame K (default 17), nothing for\n"
        "                     SECONDS, then the rest; later frames move on by as much\n"
        "  --burst K:COUNT:PAUSE_S\n"
        "                     nothing for PAUSE_S seconds after frame K-1 is out (or\n"
        "                     after the request, for K=1), then frames K..K+COUNT-1\n"
        "                     back to back, unpaced; then one a second again\n"
        "  --vanish K[:BYTES] after BYTES bytes of frame K the device goes: the reader\n"
        "                     is given up to 2 s to take them, then the pty closes,\n"
        "                     the --link is removed and kalvex_sim exits 0\n"
        "                     (--stdout/--file: the output just ends)\n"
        "  Stalls and pauses hold with --fast too.\n"
        "Other:\n"
        "  -v, --verbose      log connection events to stderr\n"
        "  -h, --help         this text\n",
        out);
}

[[noreturn]] void badUsage(const std::string& message)
{
    std::fprintf(stderr, "kalvex_sim: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'kalvex_sim --help'.\n");
    std::exit(kExitUsage);
}

template <typename T>
T parseNumberOption(std::string_view name, std::string_view text, T max)
{
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || value > max)
        badUsage(std::string(name) + ": bad value '" + std::string(text) + "'");
    return value;
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&]() -> std::string_view {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= argc) badUsage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        auto flag = [&] {
            if (inlineValue) badUsage(std::string(arg) + " takes no value");
        };

        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "-v" || arg == "--verbose") {
            flag();
            o.verbose = true;
        } else if (arg == "--link") {
            o.linkPath = value();
            if (o.linkPath.empty()) badUsage("--link: empty path");
        } else if (arg == "--stdout") {
            flag();
            if (o.output == Output::File) badUsage("--stdout and --file exclude each other");
            o.output = Output::Stdout;
        } else if (arg == "--file") {
            if (o.output == Output::Stdout) badUsage("--stdout and --file exclude each other");
            o.output = Output::File;
            o.filePath = value();
            if (o.filePath.empty()) badUsage("--file: empty path");
        } else if (arg == "--now") {
            flag();
            o.now = true;
        } else if (arg == "--fast") {
            flag();
            o.fast = true;
        } else if (arg == "--exit-after") {
            flag();
            o.exitAfter = true;
        } else if (arg == "--frames") {
            o.frames = parseNumberOption<unsigned long long>(arg, value(), ~0ull);
        } else if (isFaultOption(arg)) {
            if (const auto error = addFault(o.frame.faults, arg, value())) badUsage(*error);
        } else if (arg == "--junk") {
            o.frame.junk = parseNumberOption<std::size_t>(arg, value(), std::size_t{1} << 24);
        } else if (arg == "--rate-code") {
            o.frame.rateCode =
                static_cast<std::uint8_t>(parseNumberOption<unsigned>(arg, value(), 255));
        } else if (arg == "--channels") {
            const auto v = value();
            const auto c = parseChannels(v);
            if (!c) badUsage("--channels: expected 123, 12, 1 or 0, got '" + std::string(v) + "'");
            o.frame.channels = *c;
        } else if (arg == "--signal") {
            const auto v = value();
            if (v.size() < 3 || v[0] < '1' || v[0] > '3' || v[1] != '=')
                badUsage("--signal: expected C=WAVE with C in 1..3, got '" + std::string(v) + "'");
            const auto wave = parseSignal(v.substr(2));
            if (!wave) badUsage("--signal: bad signal '" + std::string(v.substr(2)) + "'");
            o.frame.signals[v[0] - '1'] = *wave;
        } else if (arg == "--seed") {
            o.frame.seed = parseNumberOption<std::uint64_t>(arg, value(), ~std::uint64_t{0});
        } else if (arg == "--date") {
            const auto v = value();
            const auto d = parseDate(v, o.frame.start);
            if (!d)
                badUsage("--date: expected a valid YY-MM-DD (YY 0..127), got '" + std::string(v) +
                         "'");
            o.frame.start = *d;
        } else if (arg == "--time") {
            const auto v = value();
            // Checked against the date later, in case --date comes after.
            const auto t = parseTime(v, DateTime{0, 1, 1, 0, 0, 0});
            if (!t) badUsage("--time: expected HH:MM:SS, got '" + std::string(v) + "'");
            o.frame.start.hour = t->hour;
            o.frame.start.minute = t->minute;
            o.frame.start.second = t->second;
        } else {
            badUsage("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (!o.linkPath.empty() && o.output != Output::Pty) badUsage("--link needs the pty output");
    if (const auto error = checkFaults(o.frame)) badUsage(*error);
    return o;
}

// ---- waiting ----------------------------------------------------------------

struct Ready {
    bool in = false;
    bool out = false;
    bool hup = false;
    bool err = false;
};

// Stop signals are blocked except inside this call, so one arriving between a
// check of g_stop and the wait still ends the wait.
Ready waitFd(int fd, short events, std::optional<Clock::duration> timeout)
{
    pollfd p{fd, events, 0};
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout) {
        const auto d = std::max(*timeout, Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        tsp = &ts;
    }
    Ready r;
    if (ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, tsp, &g_waitMask) > 0) {
        r.in = p.revents & POLLIN;
        r.out = p.revents & POLLOUT;
        r.hup = p.revents & POLLHUP;
        r.err = p.revents & (POLLERR | POLLNVAL);
    }
    return r;
}

void sleepFor(Clock::duration d)
{
    waitFd(-1, 0, d);
}

// ---- faults -------------------------------------------------------------------

void traceFaults(const Frame& f)
{
    const auto number = static_cast<unsigned long long>(f.number);
    if (f.pauseBefore > 0) trace("frame %llu: %.3f s of silence first", number, f.pauseBefore);
    if (!f.paced) trace("frame %llu: in a burst, unpaced", number);
    if (f.holdAt)
        trace("frame %llu: stall of %.3f s after %zu bytes", number, f.holdSeconds,
              *f.holdAt - f.syncAt);
    if (f.vanishAt)
        trace("frame %llu: the device goes after %zu bytes", number, *f.vanishAt - f.syncAt);
}

void traceVanish(const Frame& f)
{
    trace("device vanished in frame %llu after %zu bytes",
          static_cast<unsigned long long>(f.number), *f.vanishAt - f.syncAt);
}

// ---- stdout / file ------------------------------------------------------------

int runStream(const Options& o)
{
    int fd = STDOUT_FILENO;
    if (o.output == Output::File) {
        fd = ::open(o.filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "kalvex_sim: %s: %s\n", o.filePath.c_str(), std::strerror(errno));
            return 1;
        }
    }
    const auto finish = [&] {
        if (fd != STDOUT_FILENO) ::close(fd);
        return 0;
    };
    FrameEncoder encoder(o.frame);
    FrameSender sender(o.fast);
    sender.restart(Clock::now());
    unsigned long long sent = 0;
    while (!g_stop) {
        if (!sender.loaded()) {
            if (o.frames && sent >= *o.frames) break;
            encoder.next(sender.frame());
            sender.begin(Clock::now());
            traceFaults(sender.frame());
        }
        const auto step = sender.next(Clock::now());
        switch (step.kind) {
            case FrameSender::Step::Kind::Wait:
                sleepFor(step.until - Clock::now());
                break;
            case FrameSender::Step::Kind::Vanish:
                traceVanish(sender.frame());
                return finish();
            case FrameSender::Step::Kind::Done:
                trace("frame %llu sent", ++sent);
                break;
            case FrameSender::Step::Kind::Write: {
                const Ready r = waitFd(fd, POLLOUT, std::nullopt);
                if (g_stop) break;
                if (!r.out && !r.err) break;
                const ssize_t n =
                    ::write(fd, sender.frame().bytes.data() + step.offset, step.length);
                if (n > 0) {
                    sender.wrote(static_cast<std::size_t>(n));
                } else if (n < 0 && errno == EPIPE) {
                    return finish();  // reader went away, e.g. "| head"
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    std::fprintf(stderr, "kalvex_sim: write: %s\n", std::strerror(errno));
                    return 1;
                }
                break;
            }
        }
    }
    return finish();
}

// ---- pty ----------------------------------------------------------------------

class Pty {
public:
    ~Pty()
    {
        removeLink();
        if (master_ >= 0) ::close(master_);
    }

    bool open()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return fail("posix_openpt");
        char name[256];
        if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname_r");
        slavePath_ = name;
        const int flags = fcntl(master_, F_GETFL);
        if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
        // Raw before anyone opens it, or the line discipline would echo the
        // request back and mangle binary bytes; the setting outlives our close.
        const int slave = openSlave();
        if (slave < 0) return fail(slavePath_.c_str());
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, B115200);
            cfsetospeed(&t, B115200);
            tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
        return true;
    }

    bool makeLink(const std::string& path)
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "kalvex_sim: %s exists and is not a symlink\n", path.c_str());
                return false;
            }
            ::unlink(path.c_str());
        }
        if (::symlink(slavePath_.c_str(), path.c_str()) != 0) return fail(path.c_str());
        linkPath_ = path;
        return true;
    }

    // Leaves a link alone that another instance has since pointed elsewhere.
    void removeLink()
    {
        if (linkPath_.empty()) return;
        char target[256];
        const ssize_t n = ::readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == slavePath_)
            ::unlink(linkPath_.c_str());
        linkPath_.clear();
    }

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

    // True while nobody has the slave open.
    bool hungUp() const { return waitFd(master_, POLLIN, Clock::duration::zero()).hup; }

    // Reads whatever the host sent; true if it contained the request byte.
    bool drainInput()
    {
        bool request = false;
        std::uint8_t buf[256];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                request = request || std::memchr(buf, kRequestByte, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return request;  // EAGAIN, or EIO once the slave is closed
        }
    }

    // Bytes written but never read stay queued in the slave and would greet the
    // next open as a stale half frame.
    void discardUnread()
    {
        const int slave = openSlave();
        if (slave < 0) return;
        tcflush(slave, TCIFLUSH);
        ::close(slave);
    }

    // Bytes still waiting in the slave for the reader; -1 if unknown.
    int unreadBytes() const
    {
        const int slave = openSlave();
        if (slave < 0) return -1;
        int n = -1;
        if (ioctl(slave, FIONREAD, &n) != 0) n = -1;
        ::close(slave);
        return n;
    }

private:
    int openSlave() const
    {
        return ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }

    static bool fail(const char* what)
    {
        std::fprintf(stderr, "kalvex_sim: %s: %s\n", what, std::strerror(errno));
        return false;
    }

    int master_ = -1;
    std::string slavePath_;
    std::string linkPath_;
};

enum class State { HungUp, Waiting, Streaming, Done };

int runPty(const Options& o)
{
    Pty pty;
    if (!pty.open()) return 1;
    if (!o.linkPath.empty() && !pty.makeLink(o.linkPath)) return 1;
    std::printf("%s\n", pty.slavePath().c_str());
    std::fflush(stdout);

    FrameEncoder encoder(o.frame);
    FrameSender sender(o.fast);
    unsigned long long sent = 0;
    bool done = o.frames && *o.frames == 0;

    State state = State::HungUp;
    auto afterOpen = [&] {
        if (done) return State::Done;
        if (o.now) {
            sender.restart(Clock::now());
            return State::Streaming;
        }
        return State::Waiting;
    };
    auto hangUp = [&] {
        trace("reader closed the port");
        // A frame not yet begun goes to the next reader whole.
        if (sender.started()) {
            trace("frame dropped after %zu of %zu bytes", sender.offset(),
                  sender.frame().bytes.size());
            sender.clear();
        }
        pty.drainInput();  // a '>' sent before the close must not start the next session
        pty.discardUnread();
        return State::HungUp;
    };
    // Closing the master hangs the slave up and drops anything still queued,
    // so the reader gets a moment to take what was sent.
    auto letReaderTakeAll = [&] {
        const auto deadline = Clock::now() + 2s;
        do {
            sleepFor(20ms);
        } while (!g_stop && Clock::now() < deadline && !pty.hungUp() && pty.unreadBytes() > 0);
    };
    // Waits until `until`, still answering input and hangups.
    auto waitUntil = [&](std::optional<Clock::time_point> until, short events) {
        std::optional<Clock::duration> timeout;
        if (until) timeout = *until - Clock::now();
        const Ready r = waitFd(pty.master(), events, timeout);
        if (r.hup)
            state = hangUp();
        else if (r.in)
            pty.drainInput();  // extra requests change nothing
    };

    state = pty.hungUp() ? State::HungUp : afterOpen();
    while (!g_stop) {
        switch (state) {
            case State::HungUp:
                sleepFor(
                    kHangupPoll);  // the master reports POLLHUP at once, so poll at a slow pace
                if (!g_stop && !pty.hungUp()) {
                    trace("reader opened the port");
                    state = afterOpen();
                }
                break;

            case State::Waiting:
            case State::Done: {
                const Ready r = waitFd(pty.master(), POLLIN, std::nullopt);
                if (r.hup) {
                    state = hangUp();
                } else if (r.in && pty.drainInput() && state == State::Waiting) {
                    trace("request received");
                    sender.restart(Clock::now());
                    state = State::Streaming;
                }
                break;
            }

            case State::Streaming: {
                if (!sender.loaded()) {
                    if (o.frames && sent >= *o.frames) {
                        done = true;
                        state = State::Done;
                        if (o.exitAfter) {
                            letReaderTakeAll();
                            return 0;
                        }
                        break;
                    }
                    encoder.next(sender.frame());
                    sender.begin(Clock::now());
                    traceFaults(sender.frame());
                }
                const auto step = sender.next(Clock::now());
                switch (step.kind) {
                    case FrameSender::Step::Kind::Wait:
                        waitUntil(step.until, POLLIN);
                        break;
                    case FrameSender::Step::Kind::Vanish:
                        // The bytes sent reach the reader, then the master closes: what
                        // the reader sees of a pulled cable.
                        letReaderTakeAll();
                        traceVanish(sender.frame());
                        return 0;
                    case FrameSender::Step::Kind::Done:
                        trace("frame %llu sent", ++sent);
                        break;
                    case FrameSender::Step::Kind::Write: {
                        const ssize_t n = ::write(
                            pty.master(), sender.frame().bytes.data() + step.offset, step.length);
                        if (n > 0) {
                            sender.wrote(static_cast<std::size_t>(n));
                        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                            waitUntil(std::nullopt, POLLIN | POLLOUT);
                        } else if (n < 0 && errno != EINTR) {
                            state = hangUp();  // EIO and friends: treat as the port going away
                        }
                        break;
                    }
                }
                break;
            }
        }
    }
    trace("stopping");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parseOptions(argc, argv);
    g_verbose = o.verbose;
    if (!isValid(o.frame.start)) badUsage("--date/--time: not a valid date and time");

    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);

    return o.output == Output::Pty ? runPty(o) : runStream(o);
}
