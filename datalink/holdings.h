#pragma once

// What a ring server says it holds of some streams (its INFO STREAMS
// answer): each stream's name as it stores it and the time of the newest
// sample it has. The uplink compares it with what the server acknowledged,
// to send again what a server restarted with a new ring has lost.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex::datalink {

struct Holding {
    std::string stream;          // NET_STA_LOC_CHAN/MSEED, whichever form the server stores
    std::int64_t latestEnd;      // last sample of its newest record, microseconds since 1970
    std::uint64_t latestId = 0;  // the server's number for that record
    std::vector<std::uint8_t> latestPacket;  // its bytes, when the server gave them
};

// The <Stream Name=... LatestPacketID=... LatestPacketDataEndTime=...> elements of the
// answer; a stream whose time cannot be read is left out (treated as not
// held, so its records go again rather than never).
std::vector<Holding> parseStreamList(std::string_view xml);

// "2026-12-17T19:00:00.123456Z" (fewer fraction digits allowed, no zone or Z).
std::optional<std::int64_t> parseIsoMicros(std::string_view text);

// The same form to the second: "2026-12-17T19:00:00Z".
std::string formatIsoSeconds(std::int64_t micros);

// A stored name in the legacy form: FDSN:XX_STA_00_H_H_Z/MSEED becomes
// XX_STA_00_HHZ/MSEED; any other name is given back as it is.
std::string legacyStreamName(std::string_view name);

}  // namespace kalvex::datalink
