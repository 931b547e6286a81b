#pragma once

// What the uplink sends next, from a source of numbered records and the
// last sequence number the server acknowledged. Records go in order; one
// the source no longer holds (an outage longer than it keeps) is counted as
// not sent, a number it holds no record under is passed and counted, one the
// server refuses is counted and passed, and one of a stream the uplink does
// not send is passed over without a word.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datalink/client.h"
#include "datalink/streams.h"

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
    std::uint64_t skipped = 0;       // numbers without a record (a crash's, or unreadable), passed
    std::uint64_t refused = 0;       // by the server, passed
    std::uint64_t resent = 0;        // acknowledged once, lost by the server, sent again
    std::uint64_t alreadyHeld = 0;   // found on the server without the cursor's word, not sent
};

class Sender {
public:
    // Records after the cursor can be checked against the server's newest
    // packets this far; a cursor further behind the source's end is not
    // trusted.
    static constexpr std::uint64_t kLook = 4096;

    // cursor: the last acknowledged seq from the cursor file (see load()).
    Sender(const Source& source, std::optional<std::uint64_t> cursor,
           StreamSelection streams = StreamSelection::any());

    // The cursor of the server about to be connected to, between
    // connections. One that is missing, past the source's end, behind its
    // oldest record or further behind its end than kLook is not trusted:
    // the next resume() asks the server's holdings what it lacks. Until
    // then it goes from the cursor (everything when missing or past the
    // end), as it does for a server that will not say what it holds.
    void load(std::optional<std::uint64_t> cursor);
    // Whether cursor() is what the server acknowledged; only then is it
    // worth keeping on disk.
    bool trusted() const { return trusted_; }

    // On each new connection: the next record is the one after the cursor.
    void restart();
    // After restart(), when the server said what it holds (its holdings of
    // every stream, of which those the uplink sends count). A trusted
    // cursor: if the server no longer holds the last record it acknowledged
    // (restarted with a new ring, or an old one), what it lacks goes again,
    // in order, from the oldest record the source has that it may lack;
    // those it holds are passed over; records after the cursor go unless
    // the server's newest packet of their stream is, byte for byte, one of
    // them or a later one. A cursor not trusted: each stream's records go
    // from the one after its newest packet (found byte for byte), else from
    // the first ending after the newest time the server holds of it.
    void resume(const std::vector<Holding>& held);
    // Writes records to the client while it takes them, at most `most`;
    // gives how many it wrote. Records of other streams, and numbers with no
    // record, are passed on the way (a bounded number a call).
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
    // cursor not trusted, numbers passed. Emptied by the call.
    std::vector<std::string> takeNotes();

private:
    void catchUp(std::uint64_t inFlight);
    bool serverHolds(const Record& r) const;
    bool ours(const Record& r) const;
    bool resendWhatItLost();
    void sendWhatItLacks(const std::map<std::string, const std::vector<std::uint8_t>*>& newest);
    // The records from `from` on (kLook of them) that the server's newest
    // packets show it holds; how many.
    std::uint64_t matchNewest(const std::map<std::string, const std::vector<std::uint8_t>*>& newest,
                              std::uint64_t from);
    // Passes over `seq` without sending it: the cursor moves past it now,
    // or once what is in flight before it is acknowledged.
    void pass(std::uint64_t seq, std::size_t inFlight);
    void sayRunPassed();
    // seq is off the server's hands, stored or refused.
    void done(std::uint64_t seq);

    const Source& source_;
    StreamSelection streams_;
    std::uint64_t acked_ = 0;
    std::uint64_t next_ = 1;
    std::uint64_t lastWritten_ = 0;
    bool trusted_ = false;
    // The cursor loaded was behind the source's oldest record.
    std::optional<std::uint64_t> behindOldest_;
    // the last record written before a run of passed ones -> the run's end
    std::map<std::uint64_t, std::uint64_t> passedAfter_;
    // Records up to this one are sent only when the server lacks them; as a
    // resend (the server lost them) or as a check of a cursor not trusted.
    std::uint64_t recheckUntil_ = 0;
    bool recheckResends_ = false;
    std::map<std::string, std::int64_t> held_;
    // stream -> the last of its records the server holds, by its bytes
    std::map<std::string, std::uint64_t> heldThrough_;
    // A run of numbers without a record, told once it ends.
    std::uint64_t runFrom_ = 0, runTo_ = 0;
    std::uint64_t skippedThrough_ = 0;
    SenderFigures figures_;
    std::vector<std::string> notes_;
};

}  // namespace kalvex::datalink
