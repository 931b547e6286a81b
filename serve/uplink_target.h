#pragma once

#include <optional>
#include <string>

namespace kalvex::record {

struct UplinkTarget {
    std::string host;
    int port = 16000;
    std::string text() const
    {
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
};

// HOST, HOST:PORT or [V6ADDR]:PORT; error when empty or a port out of range.
std::optional<UplinkTarget> parseUplinkTarget(const std::string& text, std::string& error);

// The recorder an uplink sends for: its codes name it in the server's list
// of connections and its cursor among others in the ring's folder; streams,
// the patterns of what it sends (datalink/streams.h), empty for every channel
// of NET.STA.LOC.
struct UplinkStation {
    std::string network = "XX", station = "KALVX", location = "00";
    std::string streams;
    std::string codes() const { return network + "." + station + "." + location; }
};

// Neither a folder nor, for IPv6, a colon in a cursor's name.
inline std::string plainFileName(std::string name)
{
    for (char& c : name)
        if (c == '/' || c == ':') c = '_';
    return name;
}

// NET.STA.LOC.uplink-ADDRESS-PORT.cursor: one a recorder and a server, the
// server by the address its name resolved to, so that two spellings of it
// share one cursor.
inline std::string cursorFileName(const UplinkStation& station, const std::string& address,
                                  int port)
{
    return plainFileName(station.codes() + ".uplink-" + address + "-" + std::to_string(port) +
                         ".cursor");
}

// The name a cursor had before, after the target as typed: uplink-HOST-PORT.cursor.
inline std::string legacyCursorFileName(const UplinkTarget& target)
{
    return plainFileName("uplink-" + target.host + "-" + std::to_string(target.port) + ".cursor");
}

}  // namespace kalvex::record
