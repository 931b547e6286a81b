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
// As for bad options: the service is not to start it again as it stands.
constexpr int kLineContradicts = 2;

void readFor(MonitorState& s, ChannelSet set)
{
    s.ch1On = 1;
    s.ch2On = set != ChannelSet::Ch1Only ? 1 : 0;
    s.ch3On = set == ChannelSet::Ch1Ch2Ch3 ? 1 : 0;
}

MonitorState startState(ChannelSet set)
{
    // The monitors' start-up values; the recorder reads counts, not volts.
    MonitorState s = stateAtStart();
    readFor(s, set);
    return s;
}

ChannelSet setOfCount(int channels)
{
    return channels == 1   ? ChannelSet::Ch1Only
           : channels == 2 ? ChannelSet::Ch1Ch2
                           : ChannelSet::Ch1Ch2Ch3;
}

// What --channels would say for it.
std::string optionOf(ChannelSet set)
{
    return set == ChannelSet::Ch1Only ? "1" : set == ChannelSet::Ch1Ch2 ? "12" : "123";
}

std::string unsaid(ChannelSet as)
{
    return "the frames' spacing on the line does not tell how many channels the digitizer "
           "sends; recording them as --channels " +
           optionOf(as) + " reads them";
}

std::string channelsSent(int count)
{
    return std::to_string(count) + (count == 1 ? " channel" : " channels");
}

}  // namespace

RecorderSession::RecorderSession(RecorderConfig config, int flushSeconds, SessionParts parts,
                                 Console& console, LineChecks checks)
    : parts_(std::move(parts)),
      console_(console),
      archiveRoot_(config.archiveRoot),
      flushSeconds_(flushSeconds),
      // The recorder bounds the queue by the rate it reads at.
      archive_(std::move(parts_.sink), 0, [this](const std::string& m) { console_.say(m); }),
      recorder_(config, parts_.packers, archive_,
                [this](const std::string& m) { console_.say(m); }),
      checks_(std::move(checks)),
      acceptWatch_(kAcceptLimitMicros),
      silence_(checks_.silenceMicros, checks_.device),
      view_([this](const std::string& m) { console_.say(m); },
            [this](const PortFailure& f) { portFailed(f); },
            [this] { acceptWatch_.reading(parts_.now()); },
            [this] { silence_.opened(parts_.now()); }),
      state_(startState(checks_.given.value_or(config.set))),
      loop_(state_, parts_.port, parts_.scheduler, view_, parts_.watch)
{
    for (const std::string& code : config.codes.channels) codesGiven_ += code.empty() ? 0 : 1;
    loop_.keepProvingFrames(true);
    // The archive's device, once free again, is read at once.
    loop_.keepAwaitingATakenDevice(true);
    loop_.setBlockHandler([this](const FrameBlock& block) { frame(block); });
    loop_.watchLine([this](std::span<const std::uint8_t> bytes) { lineBytes(bytes); });
}

void RecorderSession::useRing(std::unique_ptr<ring::Ring> ring)
{
    ring_ = std::move(ring);
    feed_.reset();
    if (ring_)
        feed_.emplace(*ring_, parts_.packers, [this] {
            if (ringAppended_) ringAppended_();
        });
    recorder_.feedRing(feed_ ? &*feed_ : nullptr);
}

void RecorderSession::syncRing()
{
    if (!feed_) return;
    feed_->flush();
    // A failing disk is told once, and again when its reason changes.
    if (!ring_->sync() && ring_->error() != ringError_) {
        ringError_ = ring_->error();
        console_.say("the ring cannot be written: " + ringError_);
    }
}

void RecorderSession::start()
{
    Timers& timers = parts_.timers;
    // A sample waits at most a second for the ring, at any rate.
    if (feed_) timers.every(milliseconds(1000), [this] { syncRing(); });
    timers.every(milliseconds(60000), [this] { loop_.timer2Tick(); });
    timers.every(milliseconds(flushSeconds_ * 1000), [this] {
        recorder_.flush();
        archive_.sync();
    });
    timers.every(milliseconds(1000), [this] { retry(); });
    timers.every(milliseconds(console_.live() ? 1000 : 60000),
                 [this] { console_.status(statusLine(figures(), console_.width())); });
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
    if (refused_) return;
    everRead_ = true;
    const std::int64_t now = parts_.now();
    acceptWatch_.accepted();
    if (const auto back = silence_.frame(now)) console_.say(*back);
    const Arrival arrival{now, block.waited};
    if (set_) {
        // Read before the set was told, for another length: not a frame.
        if (block.set == *set_) record(block.bytes, block.set, block.header, arrival);
        return;
    }
    held_.push_back({{block.bytes.begin(), block.bytes.end()}, block.set, block.header, arrival});
    ticksSinceHeld_ = 0;
    if (held_.size() < kHeldUntilToldLimit) return;
    // A line whose spacing tells nothing (frames with bytes between them?)
    // is recorded as the operator said, or as it was read.
    const ChannelSet as = checks_.given.value_or(block.set);
    takeSet(as,
            "the frames' spacing on the line does not tell how many channels the digitizer "
            "sends; recording them as --channels " +
                optionOf(as) + (checks_.given ? " says" : " would"));
}

void RecorderSession::lineBytes(std::span<const std::uint8_t> bytes)
{
    if (refused_) return;
    probe_.feed(bytes);
    const int told = probe_.channels();
    if (told == 0 || (set_ && channelCount(*set_) == told)) return;
    const ChannelSet set = setOfCount(told);
    if (checks_.given && *checks_.given != set) {
        refuse("the digitizer sends " + channelsSent(told) + "; --channels says " +
               optionOf(*checks_.given) + ": give --channels " + optionOf(set));
        return;
    }
    if (codesGiven_ != 0 && codesGiven_ < static_cast<std::size_t>(told)) {
        refuse("the digitizer sends " + channelsSent(told) + "; --channel-codes gives " +
               std::to_string(codesGiven_) + ": give a code for each channel");
        return;
    }
    std::string why;
    // Said when first learnt and when it changed, not at each reopening.
    if (!checks_.given && lastTold_ != set)
        why = std::string(lastTold_ ? "the digitizer now sends " : "the digitizer sends ") +
              channelsSent(told) + " (learnt from the frames' spacing)";
    takeSet(set, why);
}

void RecorderSession::takeSet(ChannelSet set, const std::string& why)
{
    if (!why.empty()) console_.say(why);
    set_ = set;
    lastTold_ = set;
    // The next frame is read for it; one already read for another is not
    // recorded.
    readFor(state_, set);
    std::vector<Held> held;
    held.swap(held_);
    for (const Held& h : held)
        if (h.set == set) record(h.bytes, h.set, h.header, h.arrival);
}

void RecorderSession::settleHeld()
{
    if (held_.empty()) return;
    // The line went before its spacing told the channels. The frames go
    // under the set the operator gave, the line last showed, or one spacing
    // showed; with no word either way (noise between every frame), under
    // the set they were read for, as said: kept rather than lost.
    std::optional<ChannelSet> presumed = checks_.given ? checks_.given : lastTold_;
    if (!presumed && probe_.latest()) presumed = setOfCount(probe_.latest());
    if (!presumed) {
        presumed = held_.back().set;
        console_.say(unsaid(*presumed));
    }
    std::vector<Held> held;
    held.swap(held_);
    for (const Held& h : held)
        if (h.set == *presumed) record(h.bytes, h.set, h.header, h.arrival);
}

void RecorderSession::refuse(const std::string& message)
{
    refused_ = true;
    held_.clear();
    console_.say(message);
    exitCode_ = kLineContradicts;
    parts_.quit(kLineContradicts);
}

void RecorderSession::record(std::span<const std::uint8_t> bytes, ChannelSet set,
                             const FrameHeader& header, const Arrival& arrival)
{
    recorder_.frame(bytes, set, header, arrival);
}

void RecorderSession::portFailed(const PortFailure& failure)
{
    if (failure.kind == PortFailure::Kind::Lost) {
        acceptWatch_.idle();
        silence_.idle();
        // What comes back may be another digitizer: its channels are told
        // anew before its frames are recorded.
        settleHeld();
        probe_.reset();
        set_.reset();
    }
    if (failure.kind != PortFailure::Kind::OpenFailed || everRead_ || failure.awaited) return;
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
    // Counted in ticks, not on the host's clock, which may step. Their
    // records go out now: the frames waited already.
    if (!held_.empty() && ++ticksSinceHeld_ >= kHeldPauseTicks) {
        settleHeld();
        recorder_.flush();
        archive_.sync();
    }
    if (archive_.failing()) archive_.drain();
    const std::int64_t now = parts_.now();
    if (const auto message = acceptWatch_.check(now)) console_.say(*message);
    // Headers without frames are told as such, not as a silent line.
    if (acceptWatch_.overdueSince()) return;
    if (const auto message = silence_.check(now)) console_.say(*message);
}

void RecorderSession::redraw()
{
    if (console_.live()) console_.status(statusLine(figures(), console_.width()));
}

std::string RecorderSession::summary() const
{
    const RecorderCounts& c = recorder_.counts();
    const StatusFigures f = figures();
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    std::string text = c.frames
                           ? "recorded " + isoTime(c.firstSampleTime) + " to " +
                                 isoTime(c.lastSampleTime) + " into " + n(archive_.dayFiles()) +
                                 " day file" + (archive_.dayFiles() == 1 ? "" : "s") + "; "
                           : std::string("nothing recorded; ");
    text += "frames " + n(f.frames) + ", gaps " + n(f.gaps) + ", overlaps " + n(f.overlaps) +
            ", errors " + n(f.errors) + ", dropped " + n(f.dropped) + ", records " + n(f.records) +
            ", bytes " + n(f.bytes);
    if (silence_.stretches()) text += ", silences " + n(silence_.stretches());
    if (ring_) text += ", ring " + n(ring_->next() - 1);
    if (c.timeFallbacks) text += ", " + n(c.timeFallbacks) + " frames timed by the host";
    for (const ShareFigures& share : f.shares)
        text += "; share " + share.path + ": sent " + n(share.sent) + " bytes, dropped " +
                n(share.dropped) + ", requests passed " + n(share.requests) + ", refused " +
                n(share.refused);
    if (!liveOff_.empty()) text += "; the live outputs (SeedLink, DataLink) were off: " + liveOff_;
    return text;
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
                    archive_.waiting() + recorder_.partialRecords(),
                    acceptWatch_.overdueSince().value_or(0),
                    silence_.silentSince().value_or(0),
                    {},
                    archive_.overlaps(),
                    ring_ ? std::optional(ring_->next() - 1) : std::nullopt};
    if (shareFigures_) f.shares = shareFigures_();
    if (uplinkFigures_) f.uplinks = uplinkFigures_();
    if (clientCount_) f.clients = clientCount_();
    if (serverOff_) f.seedlinkOff = serverOff_();
    f.liveOff = !liveOff_.empty();
    return f;
}

void RecorderSession::finish()
{
    if (finished_) return;
    finished_ = true;
    loop_.stop();
    settleHeld();
    recorder_.flush();
    syncRing();
    const bool complete = archive_.sync();
    archive_.close();
    console_.endLine();
    console_.say("stopped: " + summary());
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
