#pragma once

#include <QSocketNotifier>
#include <functional>

namespace kalvex::record {

// SIGINT, SIGTERM and SIGHUP stop the recorder from the event loop, and
// SIGWINCH redraws its live line: the handler only writes the signal's
// number to a pipe, which a notifier reads.
class StopSignals {
public:
    // Before the application: the pipe and the handlers. False when the pipe
    // cannot be made.
    static bool install();

    // Once the application exists; `stop` runs from its event loop on each
    // stop signal, `resized` when the terminal's size changed.
    explicit StopSignals(std::function<void()> stop, std::function<void()> resized = {});

private:
    QSocketNotifier notifier_;
};

}  // namespace kalvex::record
