/*
 * Drives the frame encoder and sender either straight into a file descriptor (runStream) or
 * through a pseudo-terminal (runPty). In both loops, when the sender is empty a new frame is
 * loaded from the encoder, and then the sender's next step is carried out: wait, write a slice,
 * count a finished frame, or end on a vanish. runPty moves among HungUp, Waiting, Streaming and
 * Done as readers open and close the slave and send requests. A partly sent frame is dropped on
 * hangup, and a frame not yet begun is kept for the next reader. The global stop flag, checked on
 * each turn, ends either loop.
 */
#include "sim/run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/pty.h"
#include "sim/frame_encoder.h"
#include "sim/frame_sender.h"
#include "sim/replay.h"
#include "sim/wait.h"

namespace kalvex::sim {

namespace {

using namespace std::chrono_literals;

// The pace at which a port with no reader is checked for a reader opening it.
constexpr auto kHangupPoll = 50ms;

// `previousRate`: the rate code of the frame made before this one.
void traceFaults(const Frame& f, unsigned previousRate)
{
    const auto number = static_cast<unsigned long long>(f.number);
    // Frame 1 has no earlier frame of its own, so the rate held in the sender before it is not
    // compared.
    if (number > 1 && f.rateCode != previousRate)
        trace("frame %llu: rate code %u from here on", number, unsigned{f.rateCode});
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

// A raw 115200-baud terminal, also at `linkPath` unless that is empty; false
// with the reason on stderr.
bool openPty(Pty& pty, const std::string& linkPath)
{
    Pty::Error e;
    // Opens the pty, then places the link only if a path was given; e is filled by whichever step
    // fails.
    if (pty.open(Pty::Slave::LeftToReaders, e) && (linkPath.empty() || pty.placeLink(linkPath, e)))
        return true;
    if (e.kind == Pty::Error::Kind::NotALink)
        std::fprintf(stderr, "kalvex_sim: %s exists and is not a symlink\n", e.what.c_str());
    else
        std::fprintf(stderr, "kalvex_sim: %s: %s\n", e.what.c_str(), std::strerror(e.number));
    return false;
}

// True while nobody has the slave open.
bool hungUp(const Pty& pty)
{
    // A zero timeout makes this a check that does not block.
    return waitFd(pty.master(), POLLIN, Clock::duration::zero()).hup;
}

// What the reader wrote, so that one can tell exactly what reached the device.
void traceReceived(const std::uint8_t* bytes, std::size_t n)
{
    if (!g_verbose) return;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        char hex[8];
        // The backslash is escaped as well, so every backslash in the trace begins an escape:
        // bytes 'A', 0x0d, '\\' print as A\x0d\x5c.
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '\\')
            text += static_cast<char>(bytes[i]);
        else
            text.append(
                hex, static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "\\x%02x", bytes[i])));
    }
    trace("received \"%s\"", text.c_str());
}

// Reads whatever the host sent; true if it contained the request byte.
bool drainInput(Pty& pty)
{
    bool request = false;
    std::uint8_t buf[256];
    for (;;) {
        const ssize_t n = pty.read(buf);
        // Reads repeat until nothing is left, so one call empties everything queued.
        if (n <= 0) return request;  // EAGAIN, or EIO once the slave is closed
        // Each chunk is searched, and once a request is seen the result stays true even if later
        // chunks lack it.
        request = request || std::memchr(buf, kRequestByte, static_cast<std::size_t>(n));
        traceReceived(buf, static_cast<std::size_t>(n));
    }
}

// Once a recording is all sent nothing changes on the line again, which a
// person watching a monitor cannot tell from a stall.
void sayReplayEnded(const Options& o, unsigned long long sent)
{
    if (!o.frame.replay) return;
    const auto seconds = static_cast<unsigned long long>(o.frame.replay->seconds);
    // sent falls short of the recording only when --frames was smaller: a 60 s recording with
    // --frames 20 prints 20 s of 60.
    if (sent < seconds)
        std::fprintf(stderr, "kalvex_sim: replay stopped by --frames: %llu s of %llu sent\n", sent,
                     seconds);
    else
        std::fprintf(stderr, "kalvex_sim: replay finished: %llu s sent\n", sent);
}

}  // namespace

int runStream(const Options& o)
{
    // Output goes to stdout unless a file is asked for, and the file is truncated on open.
    int fd = STDOUT_FILENO;
    if (o.output == Output::File) {
        fd = ::open(o.filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "kalvex_sim: %s: %s\n", o.filePath.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Closes the descriptor only if this function opened it, and gives exit status 0 for each
    // normal ending.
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
            // The limit is checked before loading, so exactly *o.frames frames go out, and none
            // for --frames 0.
            if (o.frames && sent >= *o.frames) {
                sayReplayEnded(o, sent);
                break;
            }
            // Read before next() refills the same frame in place, which would overwrite this rate.
            const unsigned previousRate = sender.frame().rateCode;
            encoder.next(sender.frame());
            sender.begin(Clock::now());
            traceFaults(sender.frame(), previousRate);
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
                // With no timeout this blocks until the descriptor is writable or reports an
                // error, or until the wait returns for a stop.
                const Ready r = waitFd(fd, POLLOUT, std::nullopt);
                if (g_stop) break;
                // On an error condition the write is still tried, so that errno tells which error
                // it is.
                if (!r.out && !r.err) break;
                const ssize_t n =
                    ::write(fd, sender.frame().bytes.data() + step.offset, step.length);
                // A short write only advances the sender by n, and the next step offers the rest.
                // A zero return, EINTR or EAGAIN falls through and tries again.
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

enum class State { HungUp, Waiting, Streaming, Done };

int runPty(const Options& o)
{
    Pty pty;
    if (!openPty(pty, o.linkPath)) return 1;
    // The slave path goes to stdout and is flushed at once, so a caller reading stdout can open
    // the port before any frame is due.
    std::printf("%s\n", pty.slavePath().c_str());
    std::fflush(stdout);

    FrameEncoder encoder(o.frame);
    FrameSender sender(o.fast);
    unsigned long long sent = 0;
    // --frames 0 makes every session go straight to Done.
    bool done = o.frames && *o.frames == 0;
    bool overrunning = false;
    unsigned long long overrunBytes = 0;
    // Said however the run ends, so a test can hold the reader to it.
    struct SayDropped {
        const bool& on;
        const unsigned long long& bytes;
        ~SayDropped()
        {
            if (on) std::fprintf(stderr, "kalvex_sim: overrun: %llu bytes dropped\n", bytes);
        }
    } sayDropped{o.overrun, overrunBytes};

    State state = State::HungUp;
    // Picks the state for a reader that has just opened the port. --now streams without waiting
    // for a request, and once all frames are sent every new reader gets Done.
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
        drainInput(pty);  // a '>' sent before the close must not start the next session
        // Bytes still queued for the old reader are thrown away so the next reader does not get
        // them.
        pty.discardUnread();
        return State::HungUp;
    };
    // Closing the master hangs the slave up and drops anything still queued,
    // so the reader gets a moment to take what was sent.
    auto letReaderTakeAll = [&] {
        // Waits at most 2 s, and stops early on a stop, a hangup or an empty queue.
        const auto deadline = Clock::now() + 2s;
        do {
            sleepFor(20ms);
        } while (!g_stop && Clock::now() < deadline && !hungUp(pty) && pty.unreadBytes() > 0);
    };
    // Waits until `until`, still answering input and hangups.
    auto waitUntil = [&](std::optional<Clock::time_point> until, short events) {
        std::optional<Clock::duration> timeout;
        if (until) timeout = *until - Clock::now();
        const Ready r = waitFd(pty.master(), events, timeout);
        if (r.hup)
            state = hangUp();
        else if (r.in)
            drainInput(pty);  // extra requests change nothing
    };

    // If a reader already holds the slave open, the first session starts without passing through
    // HungUp.
    state = hungUp(pty) ? State::HungUp : afterOpen();
    while (!g_stop) {
        switch (state) {
            case State::HungUp:
                sleepFor(
                    kHangupPoll);  // the master reports POLLHUP at once, so poll at a slow pace
                if (!g_stop && !hungUp(pty)) {
                    trace("reader opened the port");
                    state = afterOpen();
                }
                break;

            case State::Waiting:
            case State::Done: {
                // Done still drains input and watches for hangups, but a request starts streaming
                // only from Waiting.
                const Ready r = waitFd(pty.master(), POLLIN, std::nullopt);
                if (r.hup) {
                    state = hangUp();
                } else if (r.in && drainInput(pty) && state == State::Waiting) {
                    trace("request received");
                    sender.restart(Clock::now());
                    state = State::Streaming;
                }
                break;
            }

            case State::Streaming: {
                if (!sender.loaded()) {
                    if (o.frames && sent >= *o.frames) {
                        // done outlives the session, so readers who open the port later also land
                        // in Done.
                        done = true;
                        state = State::Done;
                        sayReplayEnded(o, sent);
                        // With exitAfter the process ends once the reader has had time to take the
                        // last frame.
                        if (o.exitAfter) {
                            letReaderTakeAll();
                            return 0;
                        }
                        break;
                    }
                    const unsigned previousRate = sender.frame().rateCode;
                    encoder.next(sender.frame());
                    sender.begin(Clock::now());
                    traceFaults(sender.frame(), previousRate);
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
                        const ssize_t n = pty.write(std::span<const std::uint8_t>(
                            sender.frame().bytes.data() + step.offset, step.length));
                        // A full queue on the non-blocking master shows as EAGAIN or EWOULDBLOCK.
                        const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                        // In overrun mode a refused or short write does not wait: the unwritten
                        // part counts as lost and the sender is told the whole slice went, so
                        // timing goes on. With a 100-byte slice and n = 40, 60 bytes are lost.
                        if (o.overrun &&
                            (full || (n >= 0 && static_cast<std::size_t>(n) < step.length))) {
                            // A refused write counts as 0 written, so the whole slice is lost.
                            const std::size_t lost = step.length - (n > 0 ? n : 0);
                            if (!overrunning)
                                std::fprintf(stderr,
                                             "kalvex_sim: overrun: the reader is not taking the "
                                             "bytes; dropping them\n");
                            overrunning = true;
                            overrunBytes += lost;
                            sender.wrote(step.length);
                        } else if (n > 0) {
                            // A full write ends an overrun spell and reports the running total
                            // once.
                            if (overrunning)
                                std::fprintf(stderr,
                                             "kalvex_sim: overrun over: %llu bytes dropped so "
                                             "far\n",
                                             overrunBytes);
                            overrunning = false;
                            sender.wrote(static_cast<std::size_t>(n));
                        } else if (full) {
                            // Without overrun mode a full queue waits for room, while still
                            // answering input and hangups.
                            waitUntil(std::nullopt, POLLIN | POLLOUT);
                        } else if (n < 0 && errno != EINTR) {
                            // A zero return matches no branch and the slice is simply tried again.
                            state = hangUp();  // EIO and friends: treat as the port going away
                        }
                        break;
                    }
                }
                break;
            }
        }
    }
    // Reached only when the stop flag ends the loop.
    trace("stopping");
    return 0;
}

}  // namespace kalvex::sim
