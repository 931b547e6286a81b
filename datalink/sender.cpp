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
    catchUp(client.inFlight());
    while (written < most && client.canWrite() && next_ < source_.next()) {
        const auto held = source_.read(next_);
        if (!held) {
            if (next_ < source_.oldest()) {
                catchUp(client.inFlight());
                continue;
            }
            ++figures_.unreadable;
            notes_.push_back("record " + std::to_string(next_) +
                             " cannot be read from the ring; skipped");
            if (client.inFlight() == 0) acked_ = next_;
            ++next_;
            continue;
        }
        HeldRecord r = *held;
        r.record.seq = next_;
        r.record.bytes = r.bytes;
        client.write(r.record);
        ++next_;
        ++written;
    }
    return written;
}

void Sender::acknowledged(std::uint64_t seq)
{
    ++figures_.acknowledged;
    if (seq > acked_) acked_ = seq;
}

void Sender::refused(std::uint64_t seq)
{
    ++figures_.refused;
    if (seq > acked_) acked_ = seq;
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
