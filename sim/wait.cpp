#include "sim/wait.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>

namespace kalvex::sim {

volatile std::sig_atomic_t g_stop = 0;
bool g_verbose = false;

namespace {

sigset_t g_waitMask;  // the mask in effect while blocked in ppoll

void onStopSignal(int)
{
    g_stop = 1;
}

}  // namespace

void installStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);
}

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

}  // namespace kalvex::sim
