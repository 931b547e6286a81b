#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/read_loop.h"
#include "platform/device_watch.h"
#include "platform/scheduler.h"
#include "platform/serial_port.h"
#include "platform/trace_packer.h"
#include "record/accept_watch.h"
#include "record/archive.h"
#include "record/console.h"
#include "record/file_sink.h"
#include "record/recorder.h"
#include "record/recorder_view.h"
#include "record/status.h"
#include "record/timers.h"
#include "state/monitor_state.h"

namespace kalvex::record {

// What a session runs on. The program gives Qt's port, event loop and
// timers, the POSIX file sink and libmseed's packer; the tests give fakes.
struct SessionParts {
    SerialPort& port;
    Scheduler& scheduler;
    DeviceWatch& watch;
    Timers& timers;
    std::unique_ptr<FileSink> sink;
    PackerFactory packers;
    std::function<std::int64_t()> now;  // the host's UTC, in microseconds
    // Ends the event loop with `status` once the current event is done.
    std::function<void(int status)> quit;
};

// One recording: the monitors' read loop over the device, every frame to
// the recorder and its archive, the status line and the stop's summary.
class RecorderSession {
public:
    RecorderSession(RecorderConfig config, int flushSeconds, SessionParts parts, Console& console);
    RecorderSession(const RecorderSession&) = delete;
    RecorderSession& operator=(const RecorderSession&) = delete;

    // The shares' counts for the status line.
    void setShareFigures(std::function<std::vector<ShareFigures>()> figures)
    {
        shareFigures_ = std::move(figures);
    }
    // Starts the timers and opens the device.
    void start();

    // A share's reader asked for a frame: the device is open and has no
    // request still waiting to go.
    bool deviceReady() const;
    void sendRequest() { loop_.sendRequest(); }

    // Stops reading and writes out what is left; only the first call counts.
    void finish();
    // 0, 1 when the device was there but would not open, 3 when records
    // were lost.
    int exitCode() const { return exitCode_; }

private:
    void frame(const FrameBlock& block);
    void portFailed(const PortFailure& failure);
    void retry();
    StatusFigures figures() const;

    SessionParts parts_;
    Console& console_;
    std::string archiveRoot_;
    int flushSeconds_;
    Archive archive_;
    Recorder recorder_;
    AcceptWatch acceptWatch_;
    RecorderView view_;
    MonitorState state_;
    ReadLoop loop_;
    std::function<std::vector<ShareFigures>()> shareFigures_;
    int exitCode_ = 0;
    bool everRead_ = false;
    bool finished_ = false;
};

}  // namespace kalvex::record
