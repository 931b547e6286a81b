/*
 * Speaks SeedLink as a state machine with no socket of its own: receive() takes the server's bytes
 * and takeOutput() hands back the command lines to write. connected() queues HELLO, and answered()
 * then moves Hello, Station, Select and Start forward one reply line at a time, queueing the next
 * command. In Streaming, streamPackets() cuts whole packets, passes each record to the sink and
 * keeps the last sequence number for the next connection's DATA command. Failed holds until
 * connected() is called again. Backoff spaces out reconnection attempts, and seedLinkTime()
 * formats the TIME argument.
 */
#include "drum/seedlink_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "drum/envelope.h"

namespace kalvex::drum {
namespace {

// Each record is preceded by "SL" and six hex digits of sequence number.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kLongestLine = 4096;

// ASCII comparison ignoring case; the unsigned char cast keeps toupper defined for bytes above
// 127.
bool startsNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Six hex digits of either case, e.g. "00001A" gives 26; any other character gives nullopt.
std::optional<std::uint32_t> hexSequence(std::string_view six)
{
    std::uint32_t v = 0;
    for (char c : six) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

}  // namespace

SeedLinkClient::SeedLinkClient(StreamId stream, PacketSink sink)
    : stream_(std::move(stream)), sink_(std::move(sink))
{
}

// With last_ cleared, the next Select answer sends TIME from `micros` instead of DATA with a
// sequence number.
void SeedLinkClient::restartFrom(std::int64_t micros)
{
    last_.reset();
    timeBegin_ = micros;
}

// Clears the failure and both buffers so a failed client can start over; the sequence number and
// begin time survive.
void SeedLinkClient::connected()
{
    in_.clear();
    out_.clear();
    failure_.clear();
    helloLines_ = 0;
    state_ = State::Hello;
    send("HELLO");
}

void SeedLinkClient::disconnected()
{
    // Failed is kept so failure() still explains the drop; the buffers are emptied so a partial
    // packet never joins the next connection's bytes.
    if (state_ != State::Failed) state_ = State::Idle;
    in_.clear();
    out_.clear();
}

std::string SeedLinkClient::takeOutput()
{
    std::string out;
    out.swap(out_);
    return out;
}

void SeedLinkClient::send(const std::string& line)
{
    out_ += line;
    out_ += "\r\n";
}

void SeedLinkClient::fail(std::string why)
{
    state_ = State::Failed;
    failure_ = std::move(why);
    in_.clear();
}

bool SeedLinkClient::takeLine(std::string& line)
{
    const std::size_t at = in_.find('\n');
    if (at == std::string::npos) {
        // Only a pending text with no newline that grows past kLongestLine fails; a line that has
        // its newline is taken at any length.
        if (in_.size() > kLongestLine) fail("a line of " + std::to_string(in_.size()) + " bytes");
        return false;
    }
    line.assign(in_, 0, at);
    // Accepts both LF and CR LF endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    in_.erase(0, at + 1);
    return true;
}

void SeedLinkClient::receive(std::string_view bytes)
{
    if (state_ == State::Idle || state_ == State::Failed) return;
    in_.append(bytes);
    std::string line;
    while (state_ != State::Streaming && state_ != State::Failed && takeLine(line)) answered(line);
    if (state_ == State::Streaming) streamPackets();
}

void SeedLinkClient::answered(const std::string& line)
{
    if (state_ == State::Hello) {
        // Only the first HELLO line is checked and kept; the second is just counted, and after it
        // STATION goes out.
        if (helloLines_ == 0 && !startsNoCase(line, "SeedLink"))
            return fail("not a SeedLink server: " + line.substr(0, 80));
        if (helloLines_ == 0) serverId_ = line;
        if (++helloLines_ < 2) return;
        state_ = State::Station;
        send("STATION " + stream_.station + " " + stream_.network);
        return;
    }
    // "OK" alone or followed by a space; "OKAY" counts as a wrong answer.
    const bool ok = line == "OK" || startsNoCase(line, "OK ");
    if (!ok) {
        const char* what = state_ == State::Station  ? "station "
                           : state_ == State::Select ? "stream "
                                                     : "start ";
        const std::string name =
            state_ == State::Station ? stream_.network + "." + stream_.station : stream_.text();
        if (startsNoCase(line, "ERROR"))
            return fail(std::string(what) + name + " refused" +
                        (line.size() > 6 ? ": " + line.substr(6) : std::string()));
        return fail("unexpected answer: " + line.substr(0, 80));
    }
    if (state_ == State::Station) {
        state_ = State::Select;
        const std::string location = stream_.location.empty() ? "--" : stream_.location;
        send("SELECT " + location + stream_.channel + ".D");
    } else if (state_ == State::Select) {
        state_ = State::Start;
        char line[64];
        if (last_) {
            // Resumes after the last packet, wrapping at 24 bits: a last of 0xFFFFFF sends "DATA
            // 000000". A known sequence number wins over a begin time.
            std::snprintf(line, sizeof line, "DATA %06X", (*last_ + 1) & 0xFFFFFFu);
            start_ = line;
        } else if (timeBegin_) {
            start_ = "TIME " + seedLinkTime(*timeBegin_);
        } else {
            // A bare DATA asks only for records from now on.
            start_ = "DATA";
        }
        send(start_);
    } else if (state_ == State::Start) {
        state_ = State::Streaming;
        send("END");
    }
}

void SeedLinkClient::streamPackets()
{
    std::size_t at = 0;
    // Only whole packets are handled; a partial one waits in in_ for more bytes.
    while (in_.size() - at >= kHeader + kSeedLinkRecord) {
        const std::string_view header(in_.data() + at, kHeader);
        // INFO packets are counted but never reach the sink.
        if (header.starts_with("SLINFO")) {
            ++info_;
        } else if (header.starts_with("SL")) {
            const auto seq = hexSequence(header.substr(2));
            if (!seq) {
                in_.erase(0, at);
                return fail("not a SeedLink packet header");
            }
            // Once a packet arrives the begin time is dropped, so later reconnections resume by
            // sequence number.
            last_ = *seq;
            timeBegin_.reset();
            ++packets_;
            sink_(*seq, {in_.data() + at + kHeader, kSeedLinkRecord});
            // The sink may have ended this connection.
            if (state_ != State::Streaming) return;
        } else {
            in_.erase(0, at);
            return fail("not a SeedLink packet header");
        }
        at += kHeader + kSeedLinkRecord;
    }
    // Consumed packets are erased once per call rather than once per packet.
    in_.erase(0, at);
    // A short header that is not one already says the stream is lost.
    if (!in_.empty() && in_[0] != 'S') fail("not a SeedLink packet header");
    // A remainder of two or more bytes must start with "SL", catching a lost stream before a whole
    // header has arrived.
    if (in_.size() >= 2 && in_.compare(0, 2, "SL") != 0) fail("not a SeedLink packet header");
}

// The first wait doubled once per earlier try and capped at the most: 1000, 2000, 4000 ... 32000,
// then 60000 from then on. The loop stops doubling at the cap, so the value cannot overflow.
int Backoff::next()
{
    long long wait = first_;
    for (int i = 0; i < tries_ && wait < most_; ++i) wait *= 2;
    ++tries_;
    return static_cast<int>(std::min<long long>(wait, most_));
}

std::string seedLinkTime(std::int64_t micros)
{
    // floorDiv rounds negative times down, so -1 µs becomes 1969,12,31,23,59,59 and not the epoch.
    const std::time_t seconds = static_cast<std::time_t>(Envelope::floorDiv(micros, kMicros));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d,%02d,%02d,%02d,%02d,%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace kalvex::drum
