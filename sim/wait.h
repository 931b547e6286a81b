// Waiting for the line, the clock or a stop signal, and the -v log.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>

namespace kalvex::sim {

using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM once installStopSignals has run.
extern volatile std::sig_atomic_t g_stop;
extern bool g_verbose;

// The stop signals are blocked from here on except inside waitFd.
void installStopSignals();

struct Ready {
    bool in = false;
    bool out = false;
    bool hup = false;
    bool err = false;
};

// Waits for `events` on fd (none for fd < 0) or the timeout (none: forever),
// whichever comes first; a stop signal ends the wait too.
Ready waitFd(int fd, short events, std::optional<Clock::duration> timeout);
void sleepFor(Clock::duration d);

// A line on stderr with -v.
void trace(const char* fmt, auto... args)
{
    if (!g_verbose) return;
    std::fprintf(stderr, "kalvex_sim: ");
    std::fprintf(stderr, fmt, args...);
    std::fputc('\n', stderr);
}

}  // namespace kalvex::sim
