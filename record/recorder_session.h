#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/read_loop.h"
#include "archive/archive.h"
#include "archive/file_sink.h"
#include "archive/sds.h"
#include "platform/device_watch.h"
#include "platform/scheduler.h"
#include "platform/serial_port.h"
#include "platform/trace_packer.h"
#include "record/accept_watch.h"
#include "record/channel_probe.h"
#include "record/console.h"
#include "record/held_line.h"
#include "record/recorder.h"
#include "record/recorder_view.h"
#include "record/silence_watch.h"
#include "record/status.h"
#include "record/timers.h"
#include "ring/ring.h"
#include "serve/ring_feed.h"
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

// What the session checks the line against.
struct LineChecks {
    std::string device;  // named in messages
    // The channel set the operator gave; none: learnt from the line.
    std::optional<ChannelSet> given;
    std::int64_t silenceMicros = 60 * kMicrosPerSecond;
};

// One recording: the monitors' read loop over the device, every frame to
// the recorder and its archive, the status line and the stop's summary.
//
// No frame is recorded before the line's own frame spacing has told how
// many channels the digitizer sends (ChannelProbe), again after every
// reopening. Until then the frames are held, and so are the line's bytes
// since the port opened (HeldLine): once the spacing tells the set, every
// whole frame on it is recorded in order, the port's first one (which the
// read loop reads for its rate only) and those the loop read for another
// set cut anew from the line's bytes, under the set told, each with its own
// header and arrival. A line that pauses first (fewer than four frames since
// it opened) has its frames recorded within seconds, under the set it
// showed, as when it is lost. A given set the line contradicts ends the
// run, before anything is written under it; a learnt one follows the line.
class RecorderSession {
public:
    // Until the spacing tells the channels, at most this many frames are
    // held; then the frames are recorded under the set they were read for.
    static constexpr std::size_t kHeldUntilToldLimit = 5;
    // Frames come a second apart: held ones that no frame has followed for
    // this many of the second's ticks end a run (or come before a pause).
    static constexpr int kHeldPauseTicks = 3;

    RecorderSession(RecorderConfig config, int flushSeconds, SessionParts parts, Console& console,
                    LineChecks checks = {});
    RecorderSession(const RecorderSession&) = delete;
    RecorderSession& operator=(const RecorderSession&) = delete;

    // The shares' counts for the status line.
    void setShareFigures(std::function<std::vector<ShareFigures>()> figures)
    {
        shareFigures_ = std::move(figures);
    }
    // The SeedLink server's clients for the status line.
    void setClientCount(std::function<std::uint64_t()> count) { clientCount_ = std::move(count); }
    // Whether the server that was asked for is not listening, for the status line.
    void setServerOff(std::function<bool()> off) { serverOff_ = std::move(off); }
    // Every run goes to `ring` too, as records of its own packers, flushed
    // and synced each second; before start().
    void useRing(std::unique_ptr<ring::Ring> ring);
    // The ring the live server reads; nullptr when there is none.
    ring::Ring* ring() const { return ring_.get(); }
    // The ring could not be used (why): no live output runs; the status
    // line and the summary say so.
    void liveOutputsOff(std::string why) { liveOff_ = std::move(why); }
    // Called after each record appended to the ring.
    void onRingAppend(std::function<void()> appended) { ringAppended_ = std::move(appended); }
    // Told at each new rate or channel set, before its first frame is recorded.
    void setRunsStarted(Recorder::RunsStarted started)
    {
        recorder_.setRunsStarted(std::move(started));
    }
    // The uplinks' state for the status line.
    void setUplinkFigures(std::function<std::vector<UplinkFigures>()> figures)
    {
        uplinkFigures_ = std::move(figures);
    }
    // Starts the timers and opens the device.
    void start();

    // A share's reader asked for a frame: the device is open and has no
    // request still waiting to go.
    bool deviceReady() const;
    void sendRequest() { loop_.sendRequest(); }

    // Stops reading and writes out what is left; only the first call counts.
    void finish();
    // 0, 1 when the device was there but would not open, 2 when the line
    // contradicts the options, 3 when records were lost.
    int exitCode() const { return exitCode_; }
    // Draws the live line again, as wide as the terminal now is.
    void redraw();

private:
    struct Held {
        std::vector<std::uint8_t> bytes;
        ChannelSet set;
        FrameHeader header;
        Arrival arrival;
        std::int64_t at;  // its sync's line position
    };
    // The frames of the line the spacing proved, from one header of it on.
    struct Chain {
        std::int64_t next;    // the sync of the first not recorded yet
        std::int64_t length;  // from one sync to the next
        std::uint8_t rateCode;
    };
    void frame(const FrameBlock& block);
    void lineBytes(std::span<const std::uint8_t> bytes);
    // `proven`: the spacing told `set`, and the frames on it may be cut.
    void takeSet(ChannelSet set, const std::string& why, bool proven);
    void refuse(const std::string& message);
    // True when it recorded anything.
    bool settleHeld();
    bool recordHeld(ChannelSet set, ChannelProbe::Header through);
    std::optional<HeldLine::Frame> firstFrame(ChannelSet set, std::int64_t nextAt,
                                              const FrameHeader& next) const;
    bool recordChainTo(std::int64_t at);
    bool chainReaches(std::int64_t at);
    void endChain();
    bool record(std::span<const std::uint8_t> bytes, ChannelSet set, const FrameHeader& header,
                const Arrival& arrival, std::int64_t at, bool apart);
    void portFailed(const PortFailure& failure);
    void retry();
    void syncRing();
    StatusFigures figures() const;
    std::string summary() const;

    SessionParts parts_;
    Console& console_;
    std::string archiveRoot_;
    int flushSeconds_;
    Archive archive_;
    Recorder recorder_;
    LineChecks checks_;
    ChannelProbe probe_;
    std::size_t codesGiven_ = 0;
    std::optional<ChannelSet> set_;       // told by the line, or taken at last
    std::optional<ChannelSet> lastTold_;  // kept through a reopening
    std::vector<Held> held_;
    HeldLine line_;
    std::int64_t lineAt_ = 0;    // the line position of the next byte off the port
    std::int64_t openedAt_ = 0;  // that of the port's first byte
    // Told by the spacing while the read loop is not yet in step with it.
    std::optional<Chain> chain_;
    // The line position of the last frame recorded: every frame is recorded
    // once, in the line's order.
    std::int64_t recordedTo_ = -1;
    // The newest frames recorded, to know them if the device, back, sends
    // them again; those of the line before the latest reopening.
    struct Seen {
        FrameHeader header;
        std::size_t size;
        std::uint64_t hash;
    };
    static constexpr std::size_t kRemembered = 4;
    std::vector<Seen> recent_;
    std::vector<Seen> beforeLoss_;
    bool repeatSaid_ = false;
    int ticksSinceHeld_ = 0;
    bool refused_ = false;
    AcceptWatch acceptWatch_;
    SilenceWatch silence_;
    RecorderView view_;
    MonitorState state_;
    ReadLoop loop_;
    std::function<std::vector<ShareFigures>()> shareFigures_;
    std::function<std::vector<UplinkFigures>()> uplinkFigures_;
    std::function<std::uint64_t()> clientCount_;
    std::function<bool()> serverOff_;
    std::unique_ptr<ring::Ring> ring_;
    std::optional<RingFeed> feed_;
    std::function<void()> ringAppended_;
    std::string ringError_;  // the last one said
    std::string liveOff_;    // why the live outputs are off; empty when they are not
    int exitCode_ = 0;
    bool everRead_ = false;
    bool finished_ = false;
};

}  // namespace kalvex::record
