#pragma once

// What the uplink sends next, from a source of numbered records and the
// last sequence number the server acknowledged. Records go in order; one
// the source no longer holds (an outage longer than it keeps) is counted as
// not sent, one it cannot read is skipped and counted, one the server
// refuses is counted and passed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datalink/client.h"

namespace kalvex::datalink {

struct HeldRecord {
    Record record;  // its bytes point into `bytes`
    std::vector<std::uint8_t> bytes;
};

class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t oldest() const = 0;  // == next() when empty
    virtual std::uint64_t next() const = 0;
    // none when not held or unreadable
    virtual std::optional<HeldRecord> read(std::uint64_t seq) const = 0;
    // The first record ending at or after `time`; oldest() is always safe.
    virtual std::uint64_t firstEndingAtOrAfter(std::int64_t) const { return oldest(); }
};

struct SenderFigures {
    std::uint64_t acknowledged = 0;  // since the start
    std::uint64_t notSent = 0;       // gone from the source before they could be sent
    std::uint64_t unreadable = 0;    // skipped
    std::uint64_t refused = 0;       // by the server, passed
    std::uint64_t resent = 0;        // acknowledged once, lost by the server, sent again
    std::uint64_t alreadyHeld = 0;   // after the cursor, found on the server, not sent again
};

class Sender {
public:
    // cursor: the last acknowledged seq from the cursor file; none sends
    // everything the source holds.
    Sender(const Source& source, std::optional<std::uint64_t> cursor);

    // On each new connection: the next record is the one after the cursor.
    void restart();
    // After restart(), when the server said what it holds of our streams:
    // if it no longer holds the last record it acknowledged (restarted with
    // a new ring, or an old one), what it lacks goes again, in order, from
    // the oldest record the source has that it may lack; those it holds are
    // passed over. Records after the cursor go unless the server's newest
    // packet of their stream is, byte for byte, one of them or a later one.
    void resume(const std::vector<Holding>& held);
    // Writes records to the client while it takes them, at most `most`;
    // gives how many it wrote.
    std::size_t fill(Client& client, std::size_t most = SIZE_MAX);
    void acknowledged(std::uint64_t seq);
    void refused(std::uint64_t seq);

    std::uint64_t cursor() const { return acked_; }
    // Records held and not yet acknowledged.
    std::uint64_t behindRecords() const;
    // From the first unacknowledged record's first sample to the newest
    // record's last; 0 when none waits.
    std::int64_t behindMicros() const;
    const SenderFigures& figures() const { return figures_; }
    // What the journal should say: the records lost to a short source, a
    // source newer than the cursor. Emptied by the call.
    std::vector<std::string> takeNotes();

private:
    void catchUp(std::uint64_t inFlight);
    bool serverHolds(const Record& r) const;
    bool resendWhatItLost();
    void passWhatItHasAfterTheCursor(const std::vector<Holding>& held);
    // Passes over `seq` without sending it: the cursor moves past it now,
    // or once what is in flight before it is acknowledged.
    void pass(std::uint64_t seq, std::size_t inFlight);
    // seq is off the server's hands, stored or refused.
    void done(std::uint64_t seq);

    const Source& source_;
    std::uint64_t acked_ = 0;
    std::uint64_t next_ = 1;
    std::uint64_t lastWritten_ = 0;
    // the last record written before a run of passed ones -> the run's end
    std::map<std::uint64_t, std::uint64_t> passedAfter_;
    // Records up to this one are sent only when the server lacks them.
    std::uint64_t recheckUntil_ = 0;
    std::map<std::string, std::int64_t> held_;
    // stream -> the last of its records after the cursor the server holds
    std::map<std::string, std::uint64_t> heldThrough_;
    SenderFigures figures_;
    std::vector<std::string> notes_;
};

}  // namespace kalvex::datalink
