#pragma once

// One DataLink 1.1 uplink connection as a state machine: bytes from the
// server in, commands out, no socket. The transport calls start() on each
// new connection, hands what it reads to receive(), sends what takeOutput()
// gives, and offers records with write() while canWrite(). Every WRITE asks
// for an acknowledgement; the server answers them in order, so the records
// in flight are a queue and each OK is its head's.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datalink/holdings.h"

namespace kalvex::datalink {

struct Record {
    std::uint64_t seq = 0;   // the sender's own number, handed back in events
    std::int64_t start = 0;  // first sample, microseconds since 1970
    std::int64_t end = 0;    // last sample
    std::string network, station, location, channel;
    std::span<const std::uint8_t> bytes;
};

// NET_STA_LOC_CHAN/MSEED, the form the server stores under an FDSN source id.
std::string streamId(const Record& r);

struct Event {
    enum class Kind {
        Ready,            // the server's ID came back with write permission
        Holdings,         // the server's answer to askHoldings(), in holdings
        HoldingsRefused,  // the server would not say (text); it closes the connection
        Acknowledged,     // seq is stored on the server
        Refused,          // the server's ERROR for seq; it closes the connection
        Failed,           // the connection cannot go on (text says why)
    };
    Kind kind;
    std::uint64_t seq = 0;
    std::string text;
    std::vector<Holding> holdings;
};

class Client {
public:
    // id: the ID line's client part, "program:user:pid:arch". window: the
    // records sent and not yet acknowledged, at most.
    Client(std::string id, std::size_t window);

    // A new connection: forgets what was in flight (the caller sends it
    // again) and queues the ID exchange.
    void start();
    std::vector<Event> receive(std::string_view bytes);
    // Once ready and before any write: asks which of the streams whose
    // stored names match `pattern` (a regular expression) the server holds,
    // up to when, and reads each one's newest packet. No write goes until
    // the answer.
    void askHoldings(std::string_view pattern);
    bool canWrite() const;
    void write(const Record& r);
    std::string takeOutput();

    bool ready() const { return state_ == State::Ready; }
    bool askingHoldings() const
    {
        return state_ == State::AwaitingHoldings || state_ == State::AwaitingPackets;
    }
    bool failed() const { return state_ == State::Failed; }
    std::size_t inFlight() const { return inFlight_.size(); }
    // The first record sent and not acknowledged; 0 when none.
    std::uint64_t oldestInFlight() const { return inFlight_.empty() ? 0 : inFlight_.front(); }
    const std::string& serverId() const { return serverId_; }
    std::size_t packetSize() const { return packetSize_; }

private:
    enum class State { Idle, AwaitingId, AwaitingHoldings, AwaitingPackets, Ready, Failed };
    void reply(std::string_view header, std::string_view data, std::vector<Event>& events);
    void fail(std::string text, std::vector<Event>& events);
    void readNextPacket(std::vector<Event>& events);
    void frame(std::string_view header, std::span<const std::uint8_t> data = {});

    std::string id_;
    std::size_t window_;
    State state_ = State::Idle;
    std::string in_;
    std::string out_;
    std::deque<std::uint64_t> inFlight_;
    std::vector<Holding> holdings_;
    std::size_t reading_ = 0;  // holdings_ from here on wait for their packet
    std::string serverId_;
    std::size_t packetSize_ = 0;
};

}  // namespace kalvex::datalink
