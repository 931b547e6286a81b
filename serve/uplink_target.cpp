/*
 * Splits an uplink server's text into host and port: a bracketed IPv6 address or a plain host with
 * at most one colon, then an optional port that must be a whole number from 1 to 65535. With no
 * port, UplinkTarget's default port stays.
 */
#include "serve/uplink_target.h"

#include <charconv>

namespace kalvex::record {

std::optional<UplinkTarget> parseUplinkTarget(const std::string& text, std::string& error)
{
    UplinkTarget t;
    std::string portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            error = text + ": an address in [ ] without its ]";
            return std::nullopt;
        }
        t.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                error = text + ": a port goes after ]:";
                return std::nullopt;
            }
            portText = text.substr(close + 2);
            // A trailing ]: with nothing after becomes "-", which fails the number check below, so
            // an empty port is refused rather than taking the default.
            if (portText.empty()) portText = "-";
        }
    } else {
        const auto colon = text.find(':');
        // A second colon outside brackets means a bare IPv6 address, whose port could not be told
        // apart from it.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            error = text + ": an IPv6 address goes in [ ], as [ADDRESS]:PORT";
            return std::nullopt;
        }
        t.host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            if (portText.empty()) portText = "-";
        }
    }
    if (t.host.empty()) {
        error = (text.empty() ? std::string("an empty server") : text + ": no host");
        return std::nullopt;
    }
    if (!portText.empty()) {
        int port = 0;
        const auto [p, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The whole port text must be consumed, so "80x" is refused even though its leading digits
        // parse.
        if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 ||
            port > 65535) {
            error = text + ": the port must be a number from 1 to 65535";
            return std::nullopt;
        }
        t.port = port;
    }
    return t;
}

}  // namespace kalvex::record
