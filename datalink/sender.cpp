#include "datalink/sender.h"

#include <algorithm>
#include <utility>

namespace kalvex::datalink {

Sender::Sender(const Source& source, std::optional<std::uint64_t> cursor) : source_(source)
{
    acked_ = cursor ? *cursor : (source.oldest() ? source.oldest() - 1 : 0);
    if (acked_ >= source_.next()) {
        // The numbers start again below the cursor: a new source, none of it sent.
        notes_.push_back("the ring ends at " + std::to_string(source_.next() - 1) +
                         ", before the last record sent (" + std::to_string(acked_) +
                         "): a new ring; sending it from its oldest record");
        acked_ = source_.oldest() - 1;
    }
    next_ = acked_ + 1;
}

void Sender::restart()
{
    next_ = acked_ + 1;
    passedAfter_.clear();
    recheckUntil_ = 0;
    held_.clear();
    heldThrough_.clear();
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
    heldThrough_.clear();
    for (const auto& h : held) {
        auto& latest = held_.try_emplace(legacyStreamName(h.stream), h.latestEnd).first->second;
        latest = std::max(latest, h.latestEnd);
    }
    if (acked_ >= source_.oldest() && acked_ < source_.next() && resendWhatItLost()) return;
    held_.clear();
    passWhatItHasAfterTheCursor(held);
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
        if (!r || !seen.try_emplace(streamId(r->record), true).second) continue;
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
    acked_ = from - 1;
    next_ = from;
    return true;
}

void Sender::passWhatItHasAfterTheCursor(const std::vector<Holding>& held)
{
    // Records sent before a stop or a loss and stored without our knowing
    // (in flight, or acknowledged after the cursor was last kept). The
    // server's newest packet of a stream, byte for byte one of ours, says it
    // holds that stream up to it: the records of a connection go in order,
    // and each connection starts after the cursor.
    std::map<std::string, const std::vector<std::uint8_t>*> newest;
    for (const auto& h : held)
        if (!h.latestPacket.empty()) newest[legacyStreamName(h.stream)] = &h.latestPacket;
    if (newest.empty()) return;
    // Far more than can be in flight or acknowledged in a second.
    constexpr std::uint64_t kLook = 4096;
    const std::uint64_t from = std::max(acked_ + 1, source_.oldest());
    const std::uint64_t to = std::min(source_.next(), from + kLook);
    std::map<std::string, std::uint64_t> count, through;
    for (std::uint64_t s = from; s < to; ++s) {
        const auto r = source_.read(s);
        if (!r) continue;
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
    if (passing)
        notes_.push_back("the server already holds " + std::to_string(passing) +
                         " records after the last it acknowledged here (sent before a stop or a "
                         "loss); passed over");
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
    const std::uint64_t lost = oldest - next_;
    figures_.notSent += lost;
    notes_.push_back(std::to_string(lost) +
                     " records left the ring before they could be sent (the archive has them); "
                     "going on from the oldest held, " +
                     std::to_string(oldest));
    next_ = oldest;
    if (inFlight == 0) acked_ = oldest - 1;
}

std::size_t Sender::fill(Client& client, std::size_t most)
{
    std::size_t written = 0;
    // Passing over what the server holds costs a read each: bounded a call,
    // so one call never holds the thread long.
    std::size_t passes = 0;
    constexpr std::size_t kMostPasses = 20'000;
    catchUp(client.inFlight());
    while (written < most && client.canWrite() && next_ < source_.next() && passes < kMostPasses) {
        const auto held = source_.read(next_);
        if (!held) {
            if (next_ < source_.oldest()) {
                catchUp(client.inFlight());
                continue;
            }
            ++figures_.unreadable;
            notes_.push_back("record " + std::to_string(next_) +
                             " cannot be read from the ring; skipped");
            pass(next_, client.inFlight());
            ++next_;
            continue;
        }
        if (!heldThrough_.empty()) {
            const auto it = heldThrough_.find(streamId(held->record));
            if (it != heldThrough_.end() && next_ <= it->second) {
                pass(next_, client.inFlight());
                ++next_;
                ++passes;
                ++figures_.alreadyHeld;
                continue;
            }
        }
        if (next_ <= recheckUntil_) {
            if (serverHolds(held->record)) {
                pass(next_, client.inFlight());
                ++next_;
                ++passes;
                continue;
            }
            ++figures_.resent;
        }
        HeldRecord r = *held;
        r.record.seq = next_;
        r.record.bytes = r.bytes;
        client.write(r.record);
        lastWritten_ = next_;
        ++next_;
        ++written;
    }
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
    const std::uint64_t from = std::max(acked_ + 1, source_.oldest());
    std::optional<HeldRecord> first, last;
    for (std::uint64_t s = from; s < source_.next() && !first; ++s) first = source_.read(s);
    for (std::uint64_t s = source_.next(); s > from && !last; --s) last = source_.read(s - 1);
    if (!first || !last) return 0;
    return std::max<std::int64_t>(0, last->record.end - first->record.start);
}

std::vector<std::string> Sender::takeNotes()
{
    return std::exchange(notes_, {});
}

}  // namespace kalvex::datalink
