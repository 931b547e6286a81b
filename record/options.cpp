#include "record/options.h"

#include <algorithm>
#include <charconv>

namespace kalvex::record {
namespace {

std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        parts.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos) return parts;
        from = comma + 1;
    }
}

std::optional<std::string> setCode(Options& o, CodeKind kind, const std::string& value)
{
    if (auto error = codeError(kind, value)) return error;
    (kind == CodeKind::Network   ? o.codes.network
     : kind == CodeKind::Station ? o.codes.station
                                 : o.codes.location) = value;
    return std::nullopt;
}

std::optional<std::string> setChannelCodes(Options& o, const std::string& value, std::size_t& given)
{
    const auto parts = splitCommas(value);
    given = parts.size();
    if (parts.size() > 3) return "--channel-codes: at most three codes, C1,C2,C3";
    for (std::size_t c = 0; c < parts.size(); ++c) {
        if (auto error = codeError(CodeKind::Channel, parts[c])) return error;
        o.codes.channels[c] = parts[c];
    }
    return std::nullopt;
}

std::optional<std::string> checkChannelCodes(const Options& o, std::size_t given)
{
    const auto carried = static_cast<std::size_t>(channelCount(o.set));
    // Mixed with defaults, a given code could equal a default one.
    if (given != 0 && given < carried)
        return "--channel-codes: give a code for each of the " + std::to_string(carried) +
               " recorded channels";
    for (std::size_t a = 0; a < carried; ++a)
        for (std::size_t b = a + 1; b < carried && given != 0; ++b)
            // Two traces under one code would share a file.
            if (o.codes.channels[a] == o.codes.channels[b])
                return "--channel-codes: channels " + std::to_string(a + 1) + " and " +
                       std::to_string(b + 1) + " both have code " + o.codes.channels[a];
    return std::nullopt;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args)
{
    Options o;
    std::vector<std::string> positional;
    std::size_t channelCodes = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        bool missing = false;
        const auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 < args.size()) return args[++i];
            missing = true;
            return {};
        };
        std::optional<std::string> error;
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "-v" || arg == "--version") {
            o.version = true;
        } else if (arg == "--archive") {
            o.archive = value();
            if (!missing && o.archive.empty()) error = "--archive: empty folder name";
        } else if (arg == "--network") {
            const std::string v = value();
            if (!missing) error = setCode(o, CodeKind::Network, v);
        } else if (arg == "--station") {
            const std::string v = value();
            if (!missing) error = setCode(o, CodeKind::Station, v);
        } else if (arg == "--location") {
            const std::string v = value();
            if (!missing) error = setCode(o, CodeKind::Location, v);
        } else if (arg == "--channel-codes") {
            const std::string v = value();
            if (!missing) error = setChannelCodes(o, v, channelCodes);
        } else if (arg == "--channels") {
            const std::string v = value();
            if (v == "123")
                o.set = ChannelSet::Ch1Ch2Ch3;
            else if (v == "12")
                o.set = ChannelSet::Ch1Ch2;
            else if (v == "1")
                o.set = ChannelSet::Ch1Only;
            else if (!missing)
                error = "--channels: expected 123, 12 or 1, got '" + v + "'";
        } else if (arg == "--clock") {
            const std::string v = value();
            if (v == "digitizer")
                o.clock = ClockSource::Digitizer;
            else if (v == "host")
                o.clock = ClockSource::Host;
            else if (!missing)
                error = "--clock: expected digitizer or host, got '" + v + "'";
        } else if (arg == "--flush-seconds") {
            const std::string v = value();
            int n = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (!missing && (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 3600))
                error = "--flush-seconds: expected a whole number of seconds, 1 to 3600, got '" +
                        v + "'";
            else
                o.flushSeconds = n;
        } else if (arg == "--share") {
            const std::string v = value();
            if (!missing && v.empty())
                error = "--share: empty path";
            else if (!missing && std::find(o.shares.begin(), o.shares.end(), v) != o.shares.end())
                error = "--share: " + v + " given twice";
            else if (!missing)
                o.shares.push_back(v);
        } else if (arg.starts_with("-") && arg != "-") {
            error = "unknown option '" + arg + "'";
        } else {
            positional.push_back(arg);
        }
        if (missing) error = arg + ": needs a value";
        if (error) return {std::nullopt, *error};
    }
    if (o.help || o.version) return {o, {}};
    if (positional.size() != 1)
        return {std::nullopt, positional.empty()
                                  ? "no DEVICE given"
                                  : "one DEVICE only, got " + std::to_string(positional.size())};
    o.device = positional[0];
    // The share's link would take the device's place.
    if (std::find(o.shares.begin(), o.shares.end(), o.device) != o.shares.end())
        return {std::nullopt, "--share: " + o.device + " is the DEVICE"};
    if (auto error = checkChannelCodes(o, channelCodes)) return {std::nullopt, *error};
    return {o, {}};
}

std::string defaultArchive(const char* xdgDataHome, const char* home)
{
    // The base directory spec: a relative XDG_DATA_HOME is to be ignored.
    if (xdgDataHome && xdgDataHome[0] == '/') return std::string(xdgDataHome) + "/kalvex/archive";
    return std::string(home && home[0] ? home : ".") + "/.local/share/kalvex/archive";
}

std::string helpText()
{
    return R"(Usage: kalvex_record [options] DEVICE
Records the Kalvex digitizer's samples from the serial DEVICE (e.g.
/dev/ttyUSB0) as miniSEED in an SDS archive, with no window.

Options:
  --archive DIR          archive root; default $XDG_DATA_HOME/kalvex/archive
                         (~/.local/share/kalvex/archive)
  --network NN           network code, 1-2 characters; default XX
  --station SSSSS        station code, 1-5 characters; default KALVX
  --location LL          location code, 0-2 characters; default 00
  --channel-codes C1,C2,C3
                         channel codes, 3 characters each; default from the
                         sample rate (band E, S, D, G, M or L), instrument H,
                         orientation Z, N, E
  --channels SET         123, 12 or 1: what the digitizer sends; default 123
  --clock digitizer|host time from the frame headers (default) or from this
                         computer's UTC clock
  --flush-seconds N      write a partial record at least every N seconds,
                         1-3600; default 10
  --share PATH           also carry the device's bytes, as they come, to a
                         pseudo-terminal linked at PATH, for a monitor to
                         watch (kalvex_spectrum PATH); may be given more
                         than once. Only the request character goes on from
                         a share to the device, at most one a second a share;
                         bytes a share's reader does not take and requests
                         held back are dropped and counted
  -h, --help             this text
  -v, --version          the version

Codes are capital letters A-Z and digits 0-9. Samples are the digitizer's
counts made signed (code - 8388608). SIGINT, SIGTERM or SIGHUP writes
everything and ends. Exit status: 0 done, 1 a port failure or an error, an
archive that cannot be written or a share that cannot be made, 2 bad options,
3 records lost (dropped or unwritten; the summary says how many).
)";
}

}  // namespace kalvex::record
