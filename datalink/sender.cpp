#include "datalink/sender.h"

#include <algorithm>
#include <utility>

namespace kalvex::datalink {

Sender::Sender(const Source& source, std::optional<std::uint64_t> cursor, StreamSelection streams)
    : source_(source), streams_(std::move(streams))
{
    load(cursor);
}

void Sender::load(std::optional<std::uint64_t> cursor)
{
    const std::uint64_t oldest = source_.oldest();
    const std::uint64_t end = source_.next();
    const std::uint64_t beforeOldest = oldest ? oldest - 1 : 0;
    const std::string told = cursor ? "the cursor (" + std::to_string(*cursor) + ")" : "";
    trusted_ = false;
    behindOldest_.reset();
    if (!cursor) {
        acked_ = beforeOldest;
    } else if (*cursor >= end) {
        // The numbers start again below the cursor: a new ring.
        notes_.push_back(told + " is past the ring's end (" + std::to_string(end - 1) +
                         "): a new ring");
        acked_ = beforeOldest;
    } else if (*cursor < beforeOldest) {
        notes_.push_back(told + " is behind the ring's oldest record (" + std::to_string(oldest) +
                         ")");
        acked_ = *cursor;
        behindOldest_ = *cursor;
    } else if (end - 1 - *cursor > kLook) {
        notes_.push_back(told + " is " + std::to_string(end - 1 - *cursor) +
                         " records behind the ring's end, more than can be checked one by one");
        acked_ = *cursor;
    } else {
        acked_ = *cursor;
        trusted_ = true;
    }
    next_ = acked_ + 1;
    passedAfter_.clear();
    recheckUntil_ = 0;
    recheckResends_ = false;
    held_.clear();
    heldThrough_.clear();
}

void Sender::restart()
{
    sayRunPassed();
    next_ = acked_ + 1;
    passedAfter_.clear();
    recheckUntil_ = 0;
    recheckResends_ = false;
    held_.clear();
    heldThrough_.clear();
}

bool Sender::ours(const Record& r) const
{
    return streams_.matches(r.network, r.station, r.location, r.channel);
}

bool Sender::serverHolds(const Record& r) const
{
    const auto it = held_.find(streamId(r));
    return it != held_.end() && it->second >= r.end;
}

void Sender::resume(const std::vector<Holding>& held)
{
    held_.clear();
    recheckUntil_ = 0;
    recheckResends_ = false;
    heldThrough_.clear();
    std::map<std::string, const std::vector<std::uint8_t>*> newest;
    for (const auto& h : held) {
        std::string name = legacyStreamName(h.stream);
        if (!streams_.matchesStored(name)) continue;
        if (!h.latestPacket.empty()) newest[name] = &h.latestPacket;
        auto& latest = held_.try_emplace(std::move(name), h.latestEnd).first->second;
        latest = std::max(latest, h.latestEnd);
    }
    if (!trusted_) return sendWhatItLacks(newest);
    if (acked_ >= source_.oldest() && acked_ < source_.next() && resendWhatItLost()) return;
    held_.clear();
    // Records sent before a stop or a loss and stored without our knowing
    // (in flight, or acknowledged after the cursor was last kept). The
    // server's newest packet of a stream, byte for byte one of ours, says it
    // holds that stream up to it: the records of a connection go in order,
    // and each connection starts after the cursor.
    const std::uint64_t passing = matchNewest(newest, std::max(acked_ + 1, source_.oldest()));
    if (passing)
        notes_.push_back("the server already holds " + std::to_string(passing) +
                         " records after the last it acknowledged here (sent before a stop or a "
                         "loss); passed over");
}

bool Sender::resendWhatItLost()
{
    // Each stream's last acknowledged record, found among the last few
    // hundred (the streams' records lie that close together): the server
    // should hold each.
    std::optional<HeldRecord> lacking;
    std::map<std::string, bool> seen;
    for (std::uint64_t s = acked_ + 1; s-- > source_.oldest() && acked_ - s < 256 && !lacking;) {
        auto r = source_.read(s);
        if (!r || !ours(r->record) || !seen.try_emplace(streamId(r->record), true).second) continue;
        if (!serverHolds(r->record)) lacking = std::move(r);
    }
    if (!lacking) return false;

    const std::string name = streamId(lacking->record);
    std::uint64_t from = source_.oldest();
    const auto own = held_.find(name);
    if (own != held_.end()) {
        std::int64_t lowest = own->second;
        for (const auto& [stream, latest] : held_) lowest = std::min(lowest, latest);
        from = std::max(from, std::min(source_.firstEndingAtOrAfter(lowest + 1), acked_));
    }
    notes_.push_back("the server no longer holds all it acknowledged (" +
                     (own == held_.end() ? "none of " + name
                                         : name + " only to " + formatIsoSeconds(own->second)) +
                     "): a new ring; sending again what it lacks of records " +
                     std::to_string(from) + " to " + std::to_string(acked_));
    recheckUntil_ = acked_;
    recheckResends_ = true;
    acked_ = from - 1;
    next_ = from;
    return true;
}

void Sender::sendWhatItLacks(const std::map<std::string, const std::vector<std::uint8_t>*>& newest)
{
    // Nothing is known of what it acknowledged: every record the ring holds
    // goes only if the server lacks it. Records of all the streams lie close
    // together in time, so none it lacks is older than the first ending at
    // its earliest newest time; a stream it does not list at all it has
    // never had (or let go of by its own ring's size) before then.
    trusted_ = true;
    const std::uint64_t oldest = source_.oldest();
    std::uint64_t from = oldest;
    std::optional<std::int64_t> lowest;
    for (const auto& [stream, latest] : held_) lowest = std::min(lowest.value_or(latest), latest);
    if (lowest) from = std::max(oldest, source_.firstEndingAtOrAfter(*lowest));
    if (behindOldest_ && from == oldest && oldest > *behindOldest_ + 1) {
        const std::uint64_t lost = oldest - 1 - *behindOldest_;
        figures_.notSent += lost;
        notes_.push_back(std::to_string(lost) +
                         " records left the ring before they could be sent (the archive has "
                         "them); going on from the oldest held, " +
                         std::to_string(oldest));
    }
    behindOldest_.reset();
    matchNewest(newest, from);
    recheckUntil_ = source_.next() ? source_.next() - 1 : 0;
    recheckResends_ = false;
    acked_ = from ? from - 1 : 0;
    next_ = from;
    notes_.push_back(
        lowest ? "the server holds " + std::to_string(held_.size()) + " of the streams sent (" +
                     streams_.text() + "), the earliest to " + formatIsoSeconds(*lowest) +
                     ": sending what it lacks, from record " + std::to_string(from)
               : "the server holds none of the streams sent (" + streams_.text() +
                     "): sending them from the ring's oldest record, " + std::to_string(from));
}

std::uint64_t Sender::matchNewest(
    const std::map<std::string, const std::vector<std::uint8_t>*>& newest, std::uint64_t from)
{
    if (newest.empty()) return 0;
    const std::uint64_t to = std::min(source_.next(), from + kLook);
    std::map<std::string, std::uint64_t> count, through;
    for (std::uint64_t s = from; s < to; ++s) {
        const auto r = source_.read(s);
        if (!r || !ours(r->record)) continue;
        const std::string name = streamId(r->record);
        const auto it = newest.find(name);
        if (it == newest.end()) continue;
        ++count[name];
        if (r->bytes == *it->second) {
            heldThrough_[name] = s;
            through[name] = count[name];
        }
    }
    std::uint64_t passing = 0;
    for (const auto& [name, n] : through) passing += n;
    return passing;
}

void Sender::pass(std::uint64_t seq, std::size_t inFlight)
{
    if (inFlight == 0)
        acked_ = std::max(acked_, seq);
    else
        passedAfter_[lastWritten_] = seq;
}

void Sender::catchUp(std::uint64_t inFlight)
{
    const std::uint64_t oldest = source_.oldest();
    if (next_ >= oldest) return;
    sayRunPassed();
    const std::uint64_t lost = oldest - next_;
    figures_.notSent += lost;
    notes_.push_back(std::to_string(lost) +
                     " records left the ring before they could be sent (the archive has them); "
                     "going on from the oldest held, " +
                     std::to_string(oldest));
    next_ = oldest;
    if (inFlight == 0) acked_ = oldest - 1;
}

void Sender::sayRunPassed()
{
    if (!runFrom_) return;
    notes_.push_back(runFrom_ == runTo_
                         ? "number " + std::to_string(runFrom_) +
                               " holds no record in the ring (skipped after a crash, or "
                               "unreadable); passed over"
                         : "numbers " + std::to_string(runFrom_) + " to " + std::to_string(runTo_) +
                               " hold no record in the ring (skipped after a crash, or "
                               "unreadable); passed over");
    runFrom_ = runTo_ = 0;
}

std::size_t Sender::fill(Client& client, std::size_t most)
{
    // From here on what the server acknowledges is known; a cursor not
    // trusted that the server could not be asked about is gone on from.
    trusted_ = true;
    behindOldest_.reset();
    std::size_t written = 0;
    // Passing over what is not to be sent costs a read each: bounded a
    // call, so one call never holds the thread long.
    std::size_t passes = 0;
    constexpr std::size_t kMostPasses = 20'000;
    catchUp(client.inFlight());
    while (next_ < source_.next() && passes < kMostPasses) {
        const auto held = source_.read(next_);
        if (!held) {
            if (next_ < source_.oldest()) {
                catchUp(client.inFlight());
                continue;
            }
            // A number passed before a reconnection comes round again: told once.
            if (next_ > skippedThrough_) {
                ++figures_.skipped;
                skippedThrough_ = next_;
                if (!runFrom_) runFrom_ = next_;
                runTo_ = next_;
            }
            pass(next_, client.inFlight());
            ++next_;
            ++passes;
            continue;
        }
        sayRunPassed();
        const Record& r = held->record;
        bool heldByServer = !ours(r);
        bool resend = false;
        if (!heldByServer) {
            const auto through = heldThrough_.find(streamId(r));
            if (through != heldThrough_.end()) {
                // Its newest packet is known: after it the stream goes
                // whatever the times say (a clock set back).
                if (next_ <= through->second) {
                    heldByServer = true;
                    ++figures_.alreadyHeld;
                }
            } else if (next_ <= recheckUntil_) {
                if (serverHolds(r)) {
                    heldByServer = true;
                    if (!recheckResends_) ++figures_.alreadyHeld;
                } else {
                    resend = recheckResends_;
                }
            }
        }
        if (heldByServer) {
            pass(next_, client.inFlight());
            ++next_;
            ++passes;
            continue;
        }
        if (written >= most || !client.canWrite()) break;
        if (resend) ++figures_.resent;
        HeldRecord w = *held;
        w.record.seq = next_;
        w.record.bytes = w.bytes;
        client.write(w.record);
        lastWritten_ = next_;
        ++next_;
        ++written;
    }
    if (next_ >= source_.next()) sayRunPassed();
    return written;
}

void Sender::done(std::uint64_t seq)
{
    acked_ = std::max(acked_, seq);
    const auto run = passedAfter_.find(seq);
    if (run != passedAfter_.end()) acked_ = std::max(acked_, run->second);
    passedAfter_.erase(passedAfter_.begin(), passedAfter_.upper_bound(seq));
}

void Sender::acknowledged(std::uint64_t seq)
{
    ++figures_.acknowledged;
    done(seq);
}

void Sender::refused(std::uint64_t seq)
{
    ++figures_.refused;
    done(seq);
}

std::uint64_t Sender::behindRecords() const
{
    const std::uint64_t end = source_.next();
    const std::uint64_t from = std::max(acked_ + 1, source_.oldest());
    return end > from ? end - from : 0;
}

std::int64_t Sender::behindMicros() const
{
    // The span of data waiting, by the records' own times, so a digitizer's
    // clock apart from the host's does not show as a delay.
    // Looked for a bounded way in from either end, past other streams' records.
    const std::uint64_t from = std::max(acked_ + 1, source_.oldest());
    const std::uint64_t end = source_.next();
    const auto own = [this](std::uint64_t s) {
        auto r = source_.read(s);
        return r && ours(r->record) ? r : std::nullopt;
    };
    std::optional<HeldRecord> first, last;
    for (std::uint64_t s = from; s < end && s - from < kLook && !first; ++s) first = own(s);
    for (std::uint64_t s = end; s > from && end - s < kLook && !last; --s) last = own(s - 1);
    if (!first || !last) return 0;
    return std::max<std::int64_t>(0, last->record.end - first->record.start);
}

std::vector<std::string> Sender::takeNotes()
{
    return std::exchange(notes_, {});
}

}  // namespace kalvex::datalink
