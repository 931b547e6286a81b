#pragma once

#include <cstdint>
#include <string>

namespace kalvex::record {

// One uplink as the status line shows it; published by the live thread.
struct UplinkFigures {
    std::string target;  // HOST:PORT
    bool up = false;
    std::int64_t downSince = 0;  // while down, since when
    std::uint64_t behindRecords = 0;
    std::int64_t behindSeconds = 0;
    std::uint64_t notSent = 0;  // left the ring before they could be sent
    std::uint64_t refused = 0;  // by the server, passed
};

}  // namespace kalvex::record
