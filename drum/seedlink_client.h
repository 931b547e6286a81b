#pragma once

// A plain SeedLink 3.1 client for one stream, as a state machine: bytes from
// the server in, command lines out. Multi-station mode (STATION, SELECT,
// DATA or TIME, END), one command at a time, each answered before the next.
// After a drop the next connection asks for the last sequence number + 1,
// so nothing is missed and nothing comes twice.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drum/archive.h"

namespace kalvex::drum {

inline constexpr std::size_t kSeedLinkRecord = 512;

class SeedLinkClient {
public:
    enum class State { Idle, Hello, Station, Select, Start, Streaming, Failed };
    using PacketSink = std::function<void(std::uint32_t seq, std::span<const char> record)>;

    SeedLinkClient(StreamId stream, PacketSink sink);

    // The first connection (and one after restartFrom) asks for the records
    // from this time on rather than the next new one.
    void setTimeBegin(std::optional<std::int64_t> micros) { timeBegin_ = micros; }
    // Forgets the sequence number: the next connection asks from `micros`.
    void restartFrom(std::int64_t micros);

    // A new connection: HELLO goes out.
    void connected();
    // The connection is gone; the sequence number is kept.
    void disconnected();
    void receive(std::string_view bytes);
    // What to write to the server now.
    std::string takeOutput();

    State state() const { return state_; }
    // Why the client failed: the server refused a command, or sent what is
    // not SeedLink. The transport closes and tries again later.
    const std::string& failure() const { return failure_; }
    std::optional<std::uint32_t> lastSequence() const { return last_; }
    // The command that started the stream on the latest connection.
    const std::string& startCommand() const { return start_; }
    // The first line of the server's HELLO answer.
    const std::string& serverId() const { return serverId_; }
    std::uint64_t packets() const { return packets_; }
    std::uint64_t infoPackets() const { return info_; }

private:
    void send(const std::string& line);
    void fail(std::string why);
    bool takeLine(std::string& line);
    void answered(const std::string& line);
    void streamPackets();

    StreamId stream_;
    PacketSink sink_;
    std::optional<std::int64_t> timeBegin_;
    State state_ = State::Idle;
    std::string in_, out_, failure_, start_, serverId_;
    int helloLines_ = 0;
    std::optional<std::uint32_t> last_;
    std::uint64_t packets_ = 0, info_ = 0;
};

// The wait before the next try: from `first` doubling to `most`, back to
// `first` once a connection has carried data.
class Backoff {
public:
    Backoff(int firstMillis = 1000, int mostMillis = 60000) : first_(firstMillis), most_(mostMillis)
    {
    }
    int next();
    void reset() { tries_ = 0; }

private:
    int first_, most_, tries_ = 0;
};

// "YYYY,MM,DD,hh,mm,ss" of the whole second at or before `micros` (UTC).
std::string seedLinkTime(std::int64_t micros);

}  // namespace kalvex::drum
