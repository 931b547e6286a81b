/*
 * Drives one DataLink uplink connection as a state machine that works on bytes. start() queues the
 * ID frame, and receive() splits the server's bytes into whole frames and hands each one to
 * reply(). reply() moves the state from AwaitingId to Ready, passes through AwaitingHoldings and
 * AwaitingPackets when askHoldings() was called, or ends in Failed. Outgoing frames pile up in
 * out_ until takeOutput() empties it. Records written while Ready join the inFlight_ queue, and
 * each OK or ERROR settles the queue's head, so replies must come back in the order the WRITEs
 * went out.
 */
#include "datalink/client.h"

#include <charconv>
#include <utility>

namespace kalvex::datalink {
namespace {

constexpr std::size_t kPreamble = 3;  // 'D' 'L' and the header's length
// Far more than any OK or ERROR text; a reply that claims more is not one.
constexpr std::size_t kMaxReplyData = 4096;
// An INFO answer lists the streams asked for with the server's status: a
// few kilobytes for a station.
constexpr std::size_t kMaxInfoData = 1 << 20;

// Splits on spaces and skips runs of them, so "OK  5 0" gives OK, 5 and 0; an empty or all-space
// text gives no words.
std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t b = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// Accepts only a whole run of decimal digits: "12" gives 12, while "", "12x" or "-1" give false,
// so a size field with anything trailing is rejected.
bool number(std::string_view s, std::size_t& value)
{
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && p == s.data() + s.size();
}

// The server's text for the journal: one line, printable.
std::string printable(std::string_view s)
{
    std::string out;
    // Everything after a NUL is dropped, other bytes outside space to tilde become spaces, and
    // trailing spaces are trimmed.
    for (const char c : s) {
        if (c == '\0') break;
        out += (c >= ' ' && c <= '~') ? c : ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

// Network XX, station ABC, location 00 and channel HHZ give XX_ABC_00_HHZ/MSEED; an empty location
// leaves two underscores together.
std::string streamId(const Record& r)
{
    return r.network + "_" + r.station + "_" + r.location + "_" + r.channel + "/MSEED";
}

// A window of 0 becomes 1, so canWrite() can still become true.
Client::Client(std::string id, std::size_t window)
    : id_(std::move(id)), window_(window ? window : 1)
{
}

void Client::start()
{
    // packetSize_ is reset with the rest, so a server that leaves out PACKETSIZE fails the check
    // in reply() instead of reusing the last connection's value.
    state_ = State::AwaitingId;
    in_.clear();
    out_.clear();
    inFlight_.clear();
    holdings_.clear();
    reading_ = 0;
    serverId_.clear();
    packetSize_ = 0;
    frame("ID " + id_);
}

void Client::askHoldings(std::string_view pattern)
{
    // Ignored unless Ready with nothing in flight, so the answer cannot be mixed up with
    // acknowledgements.
    if (state_ != State::Ready || !inFlight_.empty()) return;
    // The pattern goes as the frame's data, and its length is the header's last word.
    frame("INFO STREAMS " + std::to_string(pattern.size()),
          {reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()});
    state_ = State::AwaitingHoldings;
}

bool Client::canWrite() const
{
    return state_ == State::Ready && inFlight_.size() < window_;
}

void Client::write(const Record& r)
{
    if (!canWrite()) return;
    frame("WRITE " + streamId(r) + " " + std::to_string(r.start) + " " + std::to_string(r.end) +
              " A " + std::to_string(r.bytes.size()),
          r.bytes);
    // The seq joins the tail of the queue, and the matching OK or ERROR pops it from the head.
    inFlight_.push_back(r.seq);
}

std::string Client::takeOutput()
{
    // Hands over the queued bytes and leaves the buffer empty, so each frame is returned only
    // once.
    return std::exchange(out_, {});
}

void Client::frame(std::string_view header, std::span<const std::uint8_t> data)
{
    out_ += "DL";
    // The header's length travels in a single byte, so a header must stay within 255 bytes.
    out_ += static_cast<char>(header.size());
    out_ += header;
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
}

std::vector<Event> Client::receive(std::string_view bytes)
{
    std::vector<Event> events;
    const auto listening = [this] {
        return state_ == State::AwaitingId || state_ == State::AwaitingHoldings ||
               state_ == State::AwaitingPackets || state_ == State::Ready;
    };
    // Idle and Failed connections drop incoming bytes without buffering them.
    if (!listening()) return events;
    in_.append(bytes);
    std::size_t at = 0;
    while (listening()) {
        const std::string_view rest = std::string_view(in_).substr(at);
        // The magic is checked as soon as one or two bytes are in, so a wrong peer fails without
        // waiting for a full preamble.
        if (rest.size() >= 1 && rest[0] != 'D')
            return fail("not a DataLink server", events), events;
        if (rest.size() >= 2 && rest[1] != 'L')
            return fail("not a DataLink server", events), events;
        if (rest.size() < kPreamble) break;
        const std::size_t headerSize = static_cast<unsigned char>(rest[2]);
        if (rest.size() < kPreamble + headerSize) break;
        const std::string_view header = rest.substr(kPreamble, headerSize);
        // Frames of any other kind, such as the ID reply, are taken to carry no data.
        std::size_t dataSize = 0;
        const auto w = words(header);
        if (!w.empty() && (w[0] == "OK" || w[0] == "ERROR")) {
            // OK and ERROR give the data length in their third word, and INFO and PACKET give it
            // in their last.
            if (w.size() < 3 || !number(w[2], dataSize) || dataSize > kMaxReplyData) {
                fail("a reply that cannot be read: " + printable(header), events);
                break;
            }
        } else if (!w.empty() && (w[0] == "INFO" || w[0] == "PACKET")) {
            if (w.size() < 3 || !number(w.back(), dataSize) || dataSize > kMaxInfoData) {
                fail("a reply that cannot be read: " + printable(header), events);
                break;
            }
        }
        if (rest.size() < kPreamble + headerSize + dataSize) break;
        // at moves past the frame before reply() runs, because reply() may leave the listening
        // states and end the loop; the erase below then drops only whole consumed frames.
        at += kPreamble + headerSize + dataSize;
        reply(header, rest.substr(kPreamble + headerSize, dataSize), events);
    }
    in_.erase(0, at);
    return events;
}

void Client::reply(std::string_view header, std::string_view data, std::vector<Event>& events)
{
    const auto w = words(header);
    const std::string kind = w.empty() ? std::string() : std::string(w[0]);
    if (state_ == State::AwaitingId) {
        if (kind == "ERROR") return fail("the server refused the ID: " + printable(data), events);
        if (kind != "ID" || w.size() < 2 || w[1] != "DataLink")
            return fail("not a DataLink server: " + printable(header), events);
        // Capabilities count only after the :: marker. For the header "ID DataLink x ::
        // PACKETSIZE:512 WRITE", serverId_ becomes "DataLink x", packetSize_ becomes 512, and the
        // connection becomes Ready.
        bool canWrite = false;
        bool afterMarker = false;
        for (const auto word : w) {
            if (word == "::") afterMarker = true;
            if (!afterMarker) continue;
            if (word == "WRITE") canWrite = true;
            if (word.starts_with("PACKETSIZE:")) number(word.substr(11), packetSize_);
        }
        const std::size_t marker = header.find(" :: ");
        serverId_ = printable(header.substr(
            3, marker == std::string_view::npos ? std::string_view::npos : marker - 3));
        if (!canWrite) return fail("the server gives this host no write permission", events);
        // A reply without PACKETSIZE leaves packetSize_ at 0 and fails here.
        if (packetSize_ < 512)
            return fail("the server's packets are " + std::to_string(packetSize_) +
                            " bytes, less than a record's 512",
                        events);
        state_ = State::Ready;
        events.push_back({Event::Kind::Ready, 0, serverId_, {}});
        return;
    }
    if (state_ == State::AwaitingHoldings) {
        if (kind == "INFO") {
            holdings_ = parseStreamList(data);
            return readNextPacket(events);
        }
        if (kind == "ERROR") {
            // The state is set directly rather than through fail(), so the event is
            // HoldingsRefused and not Failed; askHoldings() guaranteed nothing is in flight.
            state_ = State::Failed;
            events.push_back({Event::Kind::HoldingsRefused, 0, printable(data), {}});
            return;
        }
        return fail("an unexpected reply: " + printable(header), events);
    }
    if (state_ == State::AwaitingPackets) {
        // The answer to READ: the packet, or an error (it left the ring),
        // after which the server goes on.
        Holding& h = holdings_[reading_];
        // A PACKET whose id is not the one asked for fails the connection, while an ERROR leaves
        // that holding without a packet.
        if (kind == "PACKET" && w.size() >= 3 && w[2] == std::to_string(h.latestId))
            h.latestPacket.assign(data.begin(), data.end());
        else if (kind != "ERROR")
            return fail("an unexpected reply: " + printable(header), events);
        ++reading_;
        return readNextPacket(events);
    }
    // Each OK settles the oldest unacknowledged WRITE.
    if (kind == "OK") {
        if (inFlight_.empty()) return fail("an acknowledgement of nothing sent", events);
        events.push_back({Event::Kind::Acknowledged, inFlight_.front(), {}, {}});
        inFlight_.pop_front();
        return;
    }
    if (kind == "ERROR") {
        if (inFlight_.empty()) return fail("the server's error: " + printable(data), events);
        events.push_back({Event::Kind::Refused, inFlight_.front(), printable(data), {}});
        // The server closes after an error; what followed in flight goes again.
        state_ = State::Failed;
        inFlight_.clear();
        return;
    }
    fail("an unexpected reply: " + printable(header), events);
}

void Client::readNextPacket(std::vector<Event>& events)
{
    while (reading_ < holdings_.size() && holdings_[reading_].latestId == 0) ++reading_;
    if (reading_ < holdings_.size()) {
        frame("READ " + std::to_string(holdings_[reading_].latestId));
        state_ = State::AwaitingPackets;
        return;
    }
    state_ = State::Ready;
    reading_ = 0;
    // The holdings are moved into the event, which leaves holdings_ empty for the next ask.
    events.push_back({Event::Kind::Holdings, 0, {}, std::exchange(holdings_, {})});
}

void Client::fail(std::string text, std::vector<Event>& events)
{
    // No per-record event is raised for the cleared records; the caller resends them after
    // start().
    state_ = State::Failed;
    inFlight_.clear();
    events.push_back({Event::Kind::Failed, 0, std::move(text), {}});
}

}  // namespace kalvex::datalink
