#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serve/uplink_figures.h"

namespace kalvex::record {

struct ShareFigures {
    std::string path;
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;   // bytes its reader did not take
    std::uint64_t requests = 0;  // its reader's requests sent to the device
    std::uint64_t refused = 0;   // and those held back
};

struct StatusFigures {
    std::uint64_t frames = 0;
    int rate = 0;
    std::int64_t lastSample = 0;  // microseconds since 1970; 0 before any
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t gaps = 0;
    std::uint64_t errors = 0;   // write errors
    std::uint64_t dropped = 0;  // records lost to a full queue
    // Records not yet on disk: begun in a packer, or queued for a failing disk.
    std::uint64_t waiting = 0;
    // Since when headers came but no frame was accepted; 0 when frames come.
    std::int64_t noFrameSince = 0;
    // The last frame's time while the line is told silent; 0 otherwise.
    std::int64_t silentSince = 0;
    std::vector<ShareFigures> shares{};
    std::uint64_t overlaps = 0;                 // records that start before their day file's end
    std::optional<std::uint64_t> ringNewest{};  // the ring's newest seq; none without a ring
    std::vector<UplinkFigures> uplinks{};
    std::optional<std::uint64_t> clients{};  // SeedLink clients, when serving
    bool seedlinkOff = false;                // asked for, and not listening
    bool liveOff = false;                    // the ring could not be used: no SeedLink, no DataLink
};

// One line: frames, rate, last sample time, records (and those waiting for
// the disk), bytes, gaps, the overlaps when there are any, errors, a line
// without frames, the records lost, the live outputs switched off, then each
// share's bytes and requests.
// Within `width` characters (0: no limit) the fields an operator must see
// stay (frames, records, gaps, overlaps, errors, silence, losses), and the
// others go, the least needed first.
std::string statusLine(const StatusFigures& f, std::size_t width = 0);

}  // namespace kalvex::record
