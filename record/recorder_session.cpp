#include "record/recorder_session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "archive/sds.h"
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

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

bool sameHeader(const FrameHeader& a, const FrameHeader& b)
{
    return a.rateCode == b.rateCode && a.year == b.year && a.month == b.month && a.day == b.day &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second;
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
            [this] {
                silence_.opened(parts_.now());
                // The new line's bytes, its first frame's among them.
                openedAt_ = lineAt_;
                line_.start(lineAt_);
            }),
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
    ticksSinceHeld_ = 0;
    const std::int64_t now = parts_.now();
    acceptWatch_.accepted();
    if (const auto back = silence_.frame(now)) console_.say(*back);
    const Arrival arrival{now, block.waited};
    if (set_) {
        // Read before the set was told, for another length: not a frame.
        if (block.set != *set_) return;
        if (chain_ && !chainReaches(block.at)) return;
        record(block.bytes, block.set, block.header, arrival, block.at, false);
        return;
    }
    held_.push_back(
        {{block.bytes.begin(), block.bytes.end()}, block.set, block.header, arrival, block.at});
    if (held_.size() < kHeldUntilToldLimit) return;
    // A line whose spacing tells nothing (frames with bytes between them?)
    // is recorded as the operator said, or as it was read.
    const ChannelSet as = checks_.given.value_or(block.set);
    takeSet(as,
            "the frames' spacing on the line does not tell how many channels the digitizer "
            "sends; recording them as --channels " +
                optionOf(as) + (checks_.given ? " says" : " would"),
            false);
}

void RecorderSession::lineBytes(std::span<const std::uint8_t> bytes)
{
    const std::int64_t at = lineAt_;
    lineAt_ += static_cast<std::int64_t>(bytes.size());
    if (refused_) return;
    if (line_.keeping()) line_.feed(at, bytes, parts_.now(), parts_.port.inBufferCount());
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
    takeSet(set, why, true);
}

void RecorderSession::takeSet(ChannelSet set, const std::string& why, bool proven)
{
    if (!why.empty()) console_.say(why);
    set_ = set;
    lastTold_ = set;
    // The next frame is read for it; one already read for another is cut
    // anew from the line's bytes, or not recorded.
    readFor(state_, set);
    chain_.reset();
    recordHeld(set, proven ? probe_.agreed() : ChannelProbe::Header{});
    if (!chain_) line_.stop();
}

bool RecorderSession::recordHeld(ChannelSet set, ChannelProbe::Header through)
{
    std::vector<Held> held;
    held.swap(held_);
    // The whole frames the line's spacing chains to `through`, oldest first,
    // back to the port's opening or to the first thing that is no frame of
    // that spacing (a partial frame, bytes between frames, another set).
    std::vector<HeldLine::Frame> chain;
    const std::int64_t length =
        kSyncWait + std::int64_t{bytesPerInstant(set)} * rateFromCode(through.rateCode);
    if (through.at >= 0) {
        for (std::int64_t at = through.at - length; at > recordedTo_; at -= length) {
            auto f = line_.frameAt(at, length, through.rateCode);
            if (!f) break;
            chain.push_back(std::move(*f));
        }
        std::reverse(chain.begin(), chain.end());
        if (auto f = line_.frameAt(through.at, length, through.rateCode))
            chain.push_back(std::move(*f));
    }
    // With the frames the read loop handed, in the line's order: a frame
    // read for the set told is recorded as read; one on the chain read for
    // another, and one the loop passed over (the first), as the line sent
    // it; one that starts inside a frame of the chain is sample data.
    const auto cut = [&](const HeldLine::Frame& f) {
        return record(f.block, set, f.header, f.arrival, f.at, true);
    };
    const std::int64_t covered = recordedTo_;
    const std::int64_t chainFrom = chain.empty() ? 0 : chain.front().at;
    const std::int64_t chainTo = chain.empty() ? 0 : chain.back().at + length;
    std::size_t c = 0, left = 0;
    bool any = false;
    // The port's first frame where the chain does not reach it (bytes
    // between frames): proven by the next frame to be recorded.
    std::optional<HeldLine::Frame> first;
    {
        const auto next = std::find_if(held.begin(), held.end(), [&](const Held& h) {
            return h.at > covered && h.set == set;
        });
        if (!chain.empty() && (next == held.end() || chain.front().at < next->at))
            first = firstFrame(set, chain.front().at, chain.front().header);
        else if (next != held.end())
            first = firstFrame(set, next->at, next->header);
    }
    if (first) any = cut(*first);
    for (const Held& h : held) {
        if (h.at <= covered) continue;
        // Starts inside the first frame: no frame.
        if (first && h.at < first->at + kSyncWait + std::ssize(first->block)) continue;
        for (; c < chain.size() && chain[c].at < h.at; ++c) any = cut(chain[c]) || any;
        const bool onChain = c < chain.size() && chain[c].at == h.at;
        if (onChain) {
            any = (h.set == set ? record(h.bytes, h.set, h.header, h.arrival, h.at, false)
                                : cut(chain[c])) ||
                  any;
            ++c;
        } else if (h.at > chainFrom && h.at < chainTo) {
            // Starts inside a frame of the chain: no frame.
        } else if (h.set == set) {
            any = record(h.bytes, h.set, h.header, h.arrival, h.at, false) || any;
        } else {
            ++left;
        }
    }
    for (; c < chain.size(); ++c) any = cut(chain[c]) || any;
    if (left)
        console_.say(std::to_string(left) + (left == 1 ? " frame" : " frames") +
                     " read before the line's channels were known " + (left == 1 ? "does" : "do") +
                     " not have the spacing of " + channelsSent(channelCount(set)) +
                     ": not recorded");
    // The frames after it are the read loop's once it reads in step.
    if (set_ && through.at >= 0 && line_.keeping())
        chain_ = Chain{std::max(through.at, recordedTo_ + length), length, through.rateCode};
    return any;
}

std::optional<HeldLine::Frame> RecorderSession::firstFrame(ChannelSet set, std::int64_t nextAt,
                                                           const FrameHeader& next) const
{
    // The loop took the line's first sync for the port's first header. Its
    // frame, at its own rate, counts when it is whole before the next frame
    // and its clock one second before that one's: sample data keeps neither.
    const auto at = line_.syncFrom(openedAt_);
    if (!at || *at <= recordedTo_) return std::nullopt;
    const auto header = line_.headerAt(*at);
    if (!header) return std::nullopt;
    const std::int64_t length =
        kSyncWait + std::int64_t{bytesPerInstant(set)} * rateFromCode(header->rateCode);
    if (nextAt < *at + length) return std::nullopt;
    auto f = line_.frameAt(*at, length, header->rateCode);
    const auto secondOf = [](const FrameHeader& h) {
        return h.hour * 3600 + h.minute * 60 + h.second;
    };
    if (!f || (secondOf(f->header) + 1) % 86400 != secondOf(next)) return std::nullopt;
    return f;
}

bool RecorderSession::recordChainTo(std::int64_t at)
{
    // The frames of the chain that are whole before `at`, cut from the line.
    bool any = false;
    while (chain_ && chain_->next < at) {
        auto f = line_.frameAt(chain_->next, chain_->length, chain_->rateCode);
        if (!f) break;
        any = record(f->block, *set_, f->header, f->arrival, f->at, true) || any;
        chain_->next += chain_->length;
    }
    return any;
}

bool RecorderSession::chainReaches(std::int64_t at)
{
    // The frames the loop passed over on its way here come first.
    recordChainTo(at);
    if (chain_->next < at) {
        // Inside the next frame of the chain, which is not whole yet: no
        // frame start.
        if (!line_.holds(chain_->next, chain_->next + chain_->length)) return false;
        // No frame where the chain has one: it broke (bytes between frames),
        // and the loop's frames stand on their own.
        endChain();
        return true;
    }
    if (chain_->next > at) return false;  // inside a frame recorded already
    endChain();                           // from here on the loop reads in step
    return true;
}

void RecorderSession::endChain()
{
    chain_.reset();
    line_.stop();
}

bool RecorderSession::settleHeld()
{
    // A chain the loop never caught up with: its whole frames.
    if (chain_) return recordChainTo(lineAt_);
    if (set_ || (held_.empty() && !line_.keeping())) return false;
    // The line went before its spacing told the channels. The frames go
    // under the set the operator gave, the line last showed, or one spacing
    // showed; with no word either way (noise between every frame), under
    // the set they were read for, as said: kept rather than lost.
    std::optional<ChannelSet> presumed = checks_.given ? checks_.given : lastTold_;
    if (!presumed && probe_.latest()) presumed = setOfCount(probe_.latest());
    if (!presumed && !held_.empty()) {
        presumed = held_.back().set;
        console_.say(unsaid(*presumed));
    }
    if (!presumed) return false;
    // The line's own frames on the latest spacing, if it shows that set.
    ChannelProbe::Header through;
    if (probe_.latest() == channelCount(*presumed)) through = probe_.latestHeader();
    return recordHeld(*presumed, through);
}

void RecorderSession::refuse(const std::string& message)
{
    refused_ = true;
    held_.clear();
    endChain();
    console_.say(message);
    exitCode_ = kLineContradicts;
    parts_.quit(kLineContradicts);
}

bool RecorderSession::record(std::span<const std::uint8_t> bytes, ChannelSet set,
                             const FrameHeader& header, const Arrival& arrival, std::int64_t at,
                             bool apart)
{
    if (at <= recordedTo_) return false;
    recordedTo_ = at;
    const Seen seen{header, bytes.size(), fnv1a(bytes)};
    for (const Seen& s : beforeLoss_)
        if (sameHeader(s.header, header) && s.size == seen.size && s.hash == seen.hash) {
            if (!std::exchange(repeatSaid_, true)) {
                const auto t = headerTime(header);
                console_.say(
                    "frames recorded before the device went came again once it was "
                    "back (the first of " +
                    (t ? isoTime(*t) : std::string("an impossible date")) +
                    "): not recorded twice");
            }
            return false;
        }
    if (recent_.size() == kRemembered) recent_.erase(recent_.begin());
    recent_.push_back(seen);
    recorder_.frame(bytes, set, header, arrival, apart);
    return true;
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
        endChain();
        if (!recent_.empty()) beforeLoss_ = std::exchange(recent_, {});
        repeatSaid_ = false;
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
    const bool holding = !held_.empty() || line_.keeping();
    if (holding && ++ticksSinceHeld_ >= kHeldPauseTicks && settleHeld()) {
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
