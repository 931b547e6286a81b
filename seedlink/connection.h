#pragma once

// One SeedLink 3.1 client as a state machine: bytes in, replies and packets
// out, no socket. The transport feeds receive() no more than room(), pulls
// output with fill() while its send queue is below its bound, calls fill()
// again when new records come, calls tick() from a timer and closes when
// wantsClose(). Requests are answered one a fill, each only once the answer
// before it has been taken, and no input is taken while a whole request
// waits: a client that pipelines or floods costs one answer at a time, and
// what it sent beyond a line waits in the kernel. A client that stops
// reading is the transport's to drop: its queue stops draining, and fill()
// is not called meanwhile.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seedlink/parse.h"
#include "seedlink/record_source.h"
#include "seedlink/server_info.h"

namespace kalvex::seedlink {

struct Peer {
    std::string host;
    int port = 0;
};

class Connection {
public:
    Connection(const ServerInfo& info, const RecordSource& source, Peer peer, std::int64_t now);

    // Bytes receive() takes now: none while a whole request waits or once
    // closing, else up to one line of maxLine and its end, buffered.
    std::size_t room() const;
    // Takes the first room() of `bytes`; returns how many it took.
    std::size_t receive(std::string_view bytes, std::int64_t now);

    // Appends whole replies, INFO records and data packets while `out` is
    // shorter than `budget`. True when more is ready now; false when it
    // waits for the client or for new records.
    bool fill(std::string& out, std::size_t budget);

    // The limits in time: a client that never speaks, a command begun and
    // never ended, a client idle outside a data stream, one streaming for
    // nothing the source holds.
    void tick(std::int64_t now);

    bool wantsClose() const { return !closeReason_.empty(); }
    const std::string& closeReason() const { return closeReason_; }
    bool streaming() const { return state_ == State::Streaming; }
    ClientView view() const;

private:
    enum class State { Negotiating, Streaming, Finished };
    using StreamKey = std::pair<std::string, std::string>;  // location, channel

    struct Request {
        std::string station = "*", network = "*";
        std::vector<Selector> selectors;
        std::uint64_t from = 0;
        std::optional<std::int64_t> begin, end;
        bool fetch = false;
        bool done = false;
        std::vector<StreamKey> seen, ended;  // for an end time
    };

    bool wholeLineWaits() const;
    std::optional<std::string> takeLine();
    void line(std::string_view text);
    bool asksForSomething(const std::vector<StreamName>& streams) const;
    void negotiate(const std::vector<std::string_view>& words);
    void answerInfo(const std::vector<std::string_view>& words);
    bool setStart(Request& r, bool fetch, bool time, const std::vector<std::string_view>& args);
    Request* target();
    void startStream();
    bool accept(const Packet& p, std::uint64_t seq);
    bool allDone() const;
    void reply(bool ok, const char* code = "", const char* text = "");
    void bad(const char* code, const char* text);
    void queue(std::string unit);
    void close(std::string reason);

    const ServerInfo& info_;
    const RecordSource& source_;
    Peer peer_;
    std::int64_t connectedAt_;
    std::int64_t lastInput_;
    std::int64_t now_;
    bool spoke_ = false;

    std::string input_;  // what came and is not yet taken as lines
    std::int64_t lineStartedAt_ = 0;
    bool afterCr_ = false;  // the last line ended with a CR at the input's end
    std::optional<std::int64_t> unmatchedSince_;
    int badInARow_ = 0;
    int emptyInARow_ = 0;

    State state_ = State::Negotiating;
    bool extReply_ = false;
    bool batch_ = false;
    bool multi_ = false;
    bool stationValid_ = false;
    Request uni_;
    std::vector<Request> requests_;

    std::deque<std::string> pending_;
    std::size_t pendingBytes_ = 0;
    std::uint64_t pos_ = 0;
    std::string closeReason_;

    std::uint64_t beginSeq_ = 0, currentSeq_ = 0;
    std::uint64_t packets_ = 0, bytes_ = 0, skipped_ = 0;
    std::uint64_t packetsAtTick_ = 0;
};

}  // namespace kalvex::seedlink
