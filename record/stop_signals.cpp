/*
 * Turns stop and resize signals into work on the event loop. install() makes a pipe and sets
 * handlers that write each signal's number into it as one byte. StopSignals then watches the read
 * end with a notifier and calls stop or resized for each byte. install() must run before the
 * constructor, which reads the pipe end when it is built.
 */
#include "record/stop_signals.h"

#include <unistd.h>

#include <csignal>

namespace kalvex::record {
namespace {

// Read end [0] and write end [1]; both stay -1 until install() makes the pipe.
int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const char byte = static_cast<char>(number);
    // Only one write() of one byte happens inside the handler. A failed write is ignored, because
    // a handler has nothing it could do about it.
    const ssize_t n = ::write(signalPipe[1], &byte, 1);
    (void)n;
}

}  // namespace

bool StopSignals::install()
{
    // When the pipe fails, no handler is set, so every signal keeps its default action.
    if (::pipe(signalPipe) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes the system calls a signal interrupts, so that they do not fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The terminal of an ssh session that drops: a stop like any other.
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGWINCH, &action, nullptr);
    return true;
}

StopSignals::StopSignals(std::function<void()> stop, std::function<void()> resized)
    : notifier_(signalPipe[0], QSocketNotifier::Read)
{
    QObject::connect(&notifier_, &QSocketNotifier::activated,
                     [stop = std::move(stop), resized = std::move(resized)] {
                         char byte = 0;
                         // Each activation reads one byte, the number of one signal.
                         if (::read(signalPipe[0], &byte, 1) != 1) return;
                         // Every signal other than SIGWINCH stops the recorder; a resize with no
                         // callback is ignored.
                         if (byte != SIGWINCH)
                             stop();
                         else if (resized)
                             resized();
                     });
}

}  // namespace kalvex::record
