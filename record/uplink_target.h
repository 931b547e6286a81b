#pragma once

#include <optional>
#include <string>

namespace kalvex::record {

struct UplinkTarget {
    std::string host;
    int port = 16000;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// HOST, HOST:PORT or [V6ADDR]:PORT; error when empty or a port out of range.
std::optional<UplinkTarget> parseUplinkTarget(const std::string& text, std::string& error);

}  // namespace kalvex::record
