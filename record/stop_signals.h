#pragma once

#include <QSocketNotifier>
#include <functional>

namespace kalvex::record {

// SIGINT, SIGTERM and SIGHUP stop the recorder from the event loop: the
// handler only writes the signal's number to a pipe, which a notifier reads.
class StopSignals {
public:
    // Before the application: the pipe and the handlers. False when the pipe
    // cannot be made.
    static bool install();

    // Once the application exists; `stop` runs from its event loop on each
    // signal.
    explicit StopSignals(std::function<void()> stop);

private:
    QSocketNotifier notifier_;
};

}  // namespace kalvex::record
