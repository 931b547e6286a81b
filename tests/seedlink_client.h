#pragma once

// A SeedLink client of plain POSIX sockets for the tests: what the field's
// tools do not show (a client that stops reading, a flood, garbage), and the
// packets' records decoded by libmseed.
#include <arpa/inet.h>
#include <libmseed.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::testing {

struct SlPacket {
    bool info = false;      // an INFO record, "SLINFO"
    bool moreInfo = false;  // "SLINFO *": more follow
    std::uint32_t seq = 0;
    std::string record;  // 512 bytes
};

struct DecodedRecord {
    std::string channel;  // CHAN
    std::int64_t start = 0;
    std::int64_t end = 0;  // last sample
    std::vector<std::int32_t> samples;
    std::string text;  // a log record's characters
};

inline std::optional<DecodedRecord> decodeRecord(const std::string& bytes)
{
    MSRecord* msr = nullptr;
    std::string copy = bytes;
    if (msr_parse(copy.data(), static_cast<int>(copy.size()), &msr, 512, 1, 0) != MS_NOERROR)
        return std::nullopt;
    DecodedRecord r;
    r.channel = msr->channel;
    r.start = msr->starttime;
    r.end = msr_endtime(msr);
    if (msr->sampletype == 'i') {
        const auto* s = static_cast<const std::int32_t*>(msr->datasamples);
        r.samples.assign(s, s + msr->numsamples);
    } else if (msr->sampletype == 'a') {
        r.text.assign(static_cast<const char*>(msr->datasamples),
                      static_cast<std::size_t>(msr->numsamples));
    }
    msr_free(&msr);
    return r;
}

class SlClient {
public:
    // receiveBuffer > 0 shrinks the socket's buffer, for a client that stops reading.
    explicit SlClient(int port, int receiveBuffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SlClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    SlClient(const SlClient&) = delete;
    SlClient& operator=(const SlClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool closed() const { return closed_; }

    bool send(const std::string& bytes)
    {
        std::size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return at == bytes.size();
    }

    // As much of `bytes` as the kernel takes now, without waiting.
    std::size_t sendSome(const std::string& bytes)
    {
        std::size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        return at;
    }

    // Reads what comes within `millis`; false when the server closed.
    bool pump(int millis)
    {
        if (fd_ < 0 || closed_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, millis) <= 0) return true;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        in_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // A line ending CR LF (without it), or none within `millis`.
    std::optional<std::string> line(int millis = 10000)
    {
        const auto until = deadline(millis);
        for (;;) {
            if (const std::size_t end = in_.find("\r\n"); end != std::string::npos) {
                std::string text = in_.substr(0, end);
                in_.erase(0, end + 2);
                return text;
            }
            if (past(until) || !pump(100)) return std::nullopt;
        }
    }

    // The next packet, or none within `millis`.
    std::optional<SlPacket> packet(int millis = 10000)
    {
        const auto until = deadline(millis);
        while (in_.size() < 520) {
            if (past(until) || !pump(100)) return std::nullopt;
        }
        SlPacket p;
        p.info = in_.compare(0, 6, "SLINFO") == 0;
        p.moreInfo = p.info && in_[7] == '*';
        if (!p.info) p.seq = static_cast<std::uint32_t>(std::stoul(in_.substr(2, 6), nullptr, 16));
        p.record = in_.substr(8, 512);
        header_ = in_.substr(0, 8);
        in_.erase(0, 520);
        return p;
    }
    const std::string& lastHeader() const { return header_; }

    // "HELLO" and its two lines; the first of them.
    std::string hello()
    {
        send("HELLO\r\n");
        const auto first = line();
        line();
        return first.value_or("");
    }

    // An INFO level's XML, from its records; packets between are kept.
    std::string info(const std::string& level, std::vector<SlPacket>* data = nullptr,
                     std::string* channel = nullptr)
    {
        send("INFO " + level + "\r\n");
        std::string xml;
        while (const auto p = packet()) {
            if (!p->info) {
                if (data) data->push_back(*p);
                continue;
            }
            if (const auto r = decodeRecord(p->record)) {
                xml += r->text;
                if (channel) *channel = r->channel;
            }
            if (!p->moreInfo) break;
        }
        return xml;
    }

    std::string& pending() { return in_; }

private:
    static std::chrono::steady_clock::time_point deadline(int millis)
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    }
    static bool past(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::steady_clock::now() > t;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string in_;
    std::string header_;
};

// Each channel's samples in sequence order, from data packets.
inline std::map<std::string, std::vector<std::int32_t>> samplesByChannel(
    const std::vector<SlPacket>& packets)
{
    std::map<std::string, std::vector<std::int32_t>> out;
    for (const SlPacket& p : packets)
        if (const auto r = decodeRecord(p.record))
            out[r->channel].insert(out[r->channel].end(), r->samples.begin(), r->samples.end());
    return out;
}

}  // namespace kalvex::testing
