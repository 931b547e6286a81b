#include "record/recorder_session.h"

#include <chrono>

#include "record/sds.h"
#include "state/start_values.h"

namespace kalvex::record {
namespace {

using std::chrono::milliseconds;

// Headers that come for this long without a frame taken are told.
constexpr std::int64_t kAcceptLimitMicros = 60 * kMicrosPerSecond;
// Anything lost in the run, even with the queue empty at the stop, fails
// it: 0 promises that every sample was written.
constexpr int kRecordsLost = 3;

MonitorState startState(ChannelSet set)
{
    // The monitors' start-up values; the recorder reads counts, not volts.
    MonitorState s = stateAtStart();
    s.ch1On = 1;
    s.ch2On = set != ChannelSet::Ch1Only ? 1 : 0;
    s.ch3On = set == ChannelSet::Ch1Ch2Ch3 ? 1 : 0;
    return s;
}

}  // namespace

RecorderSession::RecorderSession(RecorderConfig config, int flushSeconds, SessionParts parts,
                                 Console& console)
    : parts_(std::move(parts)),
      console_(console),
      archiveRoot_(config.archiveRoot),
      flushSeconds_(flushSeconds),
      // The recorder bounds the queue by the rate it reads at.
      archive_(std::move(parts_.sink), 0, [this](const std::string& m) { console_.say(m); }),
      recorder_(config, parts_.packers, archive_,
                [this](const std::string& m) { console_.say(m); }),
      acceptWatch_(kAcceptLimitMicros),
      view_([this](const std::string& m) { console_.say(m); },
            [this](const PortFailure& f) { portFailed(f); },
            [this] { acceptWatch_.reading(parts_.now()); }),
      state_(startState(config.set)),
      loop_(state_, parts_.port, parts_.scheduler, view_, parts_.watch)
{
    loop_.keepProvingFrames(true);
    loop_.setBlockHandler([this](const FrameBlock& block) { frame(block); });
}

void RecorderSession::start()
{
    Timers& timers = parts_.timers;
    timers.every(milliseconds(60000), [this] { loop_.timer2Tick(); });
    timers.every(milliseconds(flushSeconds_ * 1000), [this] {
        recorder_.flush();
        archive_.sync();
    });
    timers.every(milliseconds(1000), [this] { retry(); });
    timers.every(milliseconds(console_.live() ? 1000 : 60000),
                 [this] { console_.status(statusLine(figures())); });
    loop_.choosePort(1);
}

bool RecorderSession::deviceReady() const
{
    // A request still queued for the device is not joined by another: at
    // the line's speed the queue would only grow.
    return state_.portOpen == 1 && parts_.port.bytesToWrite() == 0;
}

void RecorderSession::frame(const FrameBlock& block)
{
    everRead_ = true;
    acceptWatch_.accepted();
    recorder_.frame(block.bytes, block.header, {parts_.now(), block.waited});
}

void RecorderSession::portFailed(const PortFailure& failure)
{
    if (failure.kind == PortFailure::Kind::Lost) acceptWatch_.idle();
    if (failure.kind != PortFailure::Kind::OpenFailed || everRead_) return;
    // A device not there yet is waited for as a lost one is, so that the
    // recorder may start before it is plugged in; one that is there and
    // will not open is the operator's to mend.
    if (failure.openFailure.cause == OpenFailure::Cause::Missing) {
        loop_.awaitDevice(failure.portNumber);
        return;
    }
    exitCode_ = 1;
    parts_.quit(1);
}

void RecorderSession::retry()
{
    if (archive_.failing()) archive_.drain();
    if (const auto message = acceptWatch_.check(parts_.now())) console_.say(*message);
}

StatusFigures RecorderSession::figures() const
{
    const RecorderCounts& c = recorder_.counts();
    StatusFigures f{c.frames,
                    c.rate,
                    c.lastSampleTime,
                    archive_.recordsWritten(),
                    archive_.bytesWritten(),
                    c.gaps,
                    archive_.writeErrors(),
                    archive_.dropped(),
                    archive_.waiting(),
                    acceptWatch_.overdueSince().value_or(0),
                    {}};
    f.overlaps = archive_.overlaps();
    if (shareFigures_) f.shares = shareFigures_();
    return f;
}

void RecorderSession::finish()
{
    if (finished_) return;
    finished_ = true;
    loop_.stop();
    recorder_.flush();
    const bool complete = archive_.sync();
    archive_.close();
    console_.endLine();
    const RecorderCounts& c = recorder_.counts();
    console_.say("stopped: " + statusLine(figures()) +
                 (c.timeFallbacks
                      ? ", " + std::to_string(c.timeFallbacks) + " frames timed by the host"
                      : std::string()));
    if (!complete) {
        console_.say("LOST: " + std::to_string(archive_.waiting()) +
                     " records could not be written to " + archiveRoot_);
        exitCode_ = kRecordsLost;
    }
    if (archive_.dropped()) {
        console_.say("LOST: " + std::to_string(archive_.dropped()) +
                     " records dropped while the archive could not be written");
        exitCode_ = kRecordsLost;
    }
}

}  // namespace kalvex::record
