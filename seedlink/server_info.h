#pragma once

// What every connection of one server shares: who we are, what the limits
// are, and how to list the other clients for INFO CONNECTIONS.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kalvex::seedlink {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// One client as INFO CONNECTIONS, the status line and the journal show it.
struct ClientView {
    std::string host;
    int port = 0;
    std::int64_t connectedAt = 0;  // microseconds since 1970
    bool streaming = false;
    bool windowed = false;         // TIME or DATA with times
    bool endOfData = false;        // END sent
    std::uint64_t beginSeq = 0;    // first packet sent, 0 before any
    std::uint64_t currentSeq = 0;  // last packet sent, 0 before any
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;  // records the ring lost before this client read them
    std::vector<std::string> selectors;
};

struct Limits {
    std::size_t maxLine = 8192;                           // bytes of one command line
    int maxBadCommands = 20;                              // in a row
    int maxEmptyLines = 10;                               // in a row
    std::int64_t silentFor = 10 * kMicrosPerSecond;       // connected, never spoke
    std::int64_t partialLineFor = 10 * kMicrosPerSecond;  // a command begun, not ended
    std::int64_t idleFor = 60 * kMicrosPerSecond;         // not streaming, nothing said
    // Streaming a selection that matches no stream the source holds, and
    // sent nothing meanwhile: a slot held for nothing.
    std::int64_t unmatchedFor = 60 * kMicrosPerSecond;
    std::size_t maxPending = 256 * 1024;  // one answer not yet taken by the transport
    std::size_t maxStations = 16;         // STATION requests of one client
};

// One stream's first and last sample among the records looked at, and the
// gaps between records that follow each other there.
struct StreamSummary {
    std::string location, channel;
    std::int64_t begin = 0, end = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;  // last sample before, first after
};

struct StreamName {
    std::string network, station, location, channel;
    bool operator==(const StreamName&) const = default;
};

// What the source's records show at both ends of the ring, read at most
// once a second for every connection of a server (streamsNow in info.h):
// INFO STREAMS, GAPS and ALL, and which streams exist at all.
struct StreamsSeen {
    const void* source = nullptr;  // the source, its next() and the time read
    std::uint64_t next = 0;
    std::int64_t at = 0;
    std::vector<StreamSummary> summaries;  // by location and channel
    std::vector<StreamName> names;
};

struct ServerInfo {
    std::string network = "XX";
    std::string station = "KALVX";
    std::string description;  // HELLO's second line and INFO STATIONS
    std::string software;     // "Kalvex 0.1.0"
    std::string organisation;
    std::int64_t started = 0;  // microseconds since 1970
    Limits limits;
    // Every open connection, for INFO CONNECTIONS; empty when not set.
    std::function<std::vector<ClientView>()> connections;
    // A cache the connections share, on the server's one thread, through
    // the const info they hold.
    mutable StreamsSeen streams;
};

}  // namespace kalvex::seedlink
