/*
 * Turns the recorder's command line into Options. Each row of kRows gives an option's name, value
 * name, help text and setter. walkArgs registers every row with CLI11 so its setter runs as the
 * option is parsed, and it feeds the arguments CLI11 leaves over to takeLeftover, in order, so the
 * first error on the line is thrown as Refused. parseOptions then checks the options as a whole: a
 * single DEVICE, no share at the DEVICE, channel codes that fit the channel set, and stream
 * patterns only when an uplink is given. helpText is built from the same rows.
 */
#include "record/options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "datalink/streams.h"
#include "platform/cli_args.h"

namespace kalvex::record {
namespace {

// Always gives at least one part. "" gives one empty part, and "a,,b" gives "a", "" and "b". At
// the last part find returns npos, and substr takes the rest of the text.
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

// Any kind other than Network or Station writes the location code.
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
    // given is set even when the codes are refused, and codes before a bad one are already stored.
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
    // A learnt set is checked against the codes once it is known.
    const auto carried = o.set ? static_cast<std::size_t>(channelCount(*o.set)) : given;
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

// What the walk gathers: the options, the DEVICE candidates, and how many channel codes were
// given.
struct Parse {
    Options o;
    std::vector<std::string> positional;
    std::size_t channelCodes = 0;
};

// The first error ends the walk, as it comes on the command line.
struct Refused {
    std::string message;
};

using Setter = std::optional<std::string> (*)(Parse&, const std::string& value);

// One option: what CLI11 is told, and what --help says.
struct Row {
    const char* name;
    const char* shortName;  // nullptr when it has none
    const char* value;      // the value's name; nullptr for a switch
    const char* help;       // lines after the first start at the help's column
    Setter set;
};

std::optional<std::string> setChannels(Parse& p, const std::string& v)
{
    // auto clears the set so it is learnt from the line.
    if (v == "auto")
        p.o.set.reset();
    else if (v == "123")
        p.o.set = ChannelSet::Ch1Ch2Ch3;
    else if (v == "12")
        p.o.set = ChannelSet::Ch1Ch2;
    else if (v == "1")
        p.o.set = ChannelSet::Ch1Only;
    else
        return "--channels: expected auto, 123, 12 or 1, got '" + v + "'";
    return std::nullopt;
}

std::optional<std::string> setClock(Parse& p, const std::string& v)
{
    if (v == "digitizer")
        p.o.clock = ClockSource::Digitizer;
    else if (v == "host")
        p.o.clock = ClockSource::Host;
    else
        return "--clock: expected digitizer or host, got '" + v + "'";
    return std::nullopt;
}

// A whole number of seconds, 1 to `most`, into `to`.
std::optional<std::string> setSeconds(const char* name, int most, int& to, const std::string& v)
{
    int n = 0;
    // from_chars takes no sign or spaces here, and the whole text must be consumed, so "10s" and "
    // 10" are refused.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > most)
        return std::string(name) + ": expected a whole number of seconds, 1 to " +
               std::to_string(most) + ", got '" + v + "'";
    to = n;
    return std::nullopt;
}

std::optional<std::string> setFlushSeconds(Parse& p, const std::string& v)
{
    return setSeconds("--flush-seconds", 3600, p.o.flushSeconds, v);
}

std::optional<std::string> setSilenceSeconds(Parse& p, const std::string& v)
{
    return setSeconds("--silence", 86400, p.o.silenceSeconds, v);
}

std::optional<std::string> addShare(Parse& p, const std::string& v)
{
    if (v.empty()) return "--share: empty path";
    if (std::find(p.o.shares.begin(), p.o.shares.end(), v) != p.o.shares.end())
        return "--share: " + v + " given twice";
    p.o.shares.push_back(v);
    return std::nullopt;
}

// 1 to 9G, K, M and G in powers of 1024: 9 GiB is about the most slots a
// ring holds; less than a MiB is minutes at the highest rate.
std::optional<std::string> setRingSize(Parse& p, const std::string& v)
{
    // With the value 512M, n is 512 and the shift is 20, giving 512 MiB. 10G is over kMax, and
    // 1023K is under kMin. n is checked against kMax >> shift before shifting, so n << shift
    // cannot overflow.
    constexpr std::uint64_t kMin = std::uint64_t{1} << 20;
    constexpr std::uint64_t kMax = std::uint64_t{9} << 30;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    const std::string unit(end, v.data() + v.size());
    int shift = -1;
    if (unit.empty()) shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    if (unit == "M" || unit == "m") shift = 20;
    if (unit == "G" || unit == "g") shift = 30;
    // end == v.data() refuses text with no digits, such as "M".
    if (ec != std::errc{} || end == v.data() || shift < 0 || n > (kMax >> shift) ||
        (n << shift) < kMin)
        return "--ring-size: expected bytes, or a number with K, M or G (1024s), 1M to 9G, got '" +
               v + "'";
    p.o.ringSize = n << shift;
    return std::nullopt;
}

bool isAddress(const std::string& text, int family)
{
    // Sixteen bytes hold an IPv6 address, and an IPv4 address needs only four.
    unsigned char bytes[16];
    return inet_pton(family, text.c_str(), bytes) == 1;
}

std::optional<int> numberIn(const std::string& text, int low, int high)
{
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || n < low ||
        n > high)
        return std::nullopt;
    return n;
}

std::optional<std::string> setSeedlink(Parse& p, const std::string& v)
{
    // Only checked here; the text is kept as given.
    if (!listenAddress(v))
        return "--seedlink: expected [ADDR:]PORT, PORT 0-65535, ADDR an IPv4 address, an IPv6 "
               "address in brackets or localhost, got '" +
               v + "'";
    p.o.seedlink = v;
    return std::nullopt;
}

std::optional<std::string> setMaxClients(Parse& p, const std::string& v)
{
    const auto n = numberIn(v, 1, 1024);
    if (!n) return "--seedlink-max-clients: expected a whole number, 1 to 1024, got '" + v + "'";
    p.o.seedlinkMaxClients = *n;
    return std::nullopt;
}

std::optional<std::string> setMaxPerAddress(Parse& p, const std::string& v)
{
    const auto n = numberIn(v, 1, 1024);
    if (!n)
        return "--seedlink-max-per-address: expected a whole number, 1 to 1024, got '" + v + "'";
    p.o.seedlinkMaxPerAddress = *n;
    return std::nullopt;
}

std::optional<std::string> addAllow(Parse& p, const std::string& v)
{
    const auto slash = v.find('/');
    const std::string address = v.substr(0, slash);
    const bool v4 = isAddress(address, AF_INET);
    const bool v6 = !v4 && isAddress(address, AF_INET6);
    const bool prefixOk =
        slash == std::string::npos || numberIn(v.substr(slash + 1), 0, v4 ? 32 : 128).has_value();
    if (!(v4 || v6) || !prefixOk)
        return "--seedlink-allow: expected an IPv4 or IPv6 address, with /PREFIX (0-32, 0-128) "
               "for a network, got '" +
               v + "'";
    p.o.seedlinkAllow.push_back(v);
    return std::nullopt;
}

std::optional<std::string> setStationXml(Parse& p, const std::string& v)
{
    // A trailing slash would name a folder, not a file.
    if (v.empty() || v.ends_with('/')) return "--stationxml: expected a file name, got '" + v + "'";
    p.o.stationXml = v;
    return std::nullopt;
}

// One optional sign, digits, and a fraction after a point: no exponent, no
// "inf", no second sign, which from_chars alone would let through.
bool isPlainDecimal(const std::string& t)
{
    // Accepts ".5", "5." and "-0.5", and refuses ".", "1e3" and "+-1".
    std::size_t at = t.starts_with('+') || t.starts_with('-') ? 1 : 0;
    std::size_t digits = 0;
    bool point = false;
    for (; at < t.size(); ++at) {
        if (t[at] >= '0' && t[at] <= '9')
            ++digits;
        else if (t[at] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digits > 0;
}

std::optional<std::string> setCoordinates(Parse& p, const std::string& v)
{
    const auto parts = splitCommas(v);
    if (parts.size() < 3 || parts.size() > 4)
        return "--coordinates: expected LAT,LON,ELEV[,DEPTH] in degrees and metres, got '" + v +
               "'";
    static const char* const kNames[] = {"latitude", "longitude", "elevation", "depth"};
    double values[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string& t = parts[k];
        const std::string what = std::string("--coordinates: ") + kNames[k] + " '" + t + "'";
        if (!isPlainDecimal(t))
            return what + " is not a plain decimal number (such as 47.37 or -8.5)";
        // from_chars takes no leading '+', so the parse starts after it. The end check still uses
        // the whole text.
        const char* first = t.data() + (t.starts_with('+') ? 1 : 0);
        const auto [end, ec] = std::from_chars(first, t.data() + t.size(), values[k]);
        if (ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(values[k]))
            return what + " is out of range";
    }
    if (values[0] < -90 || values[0] > 90)
        return "--coordinates: latitude " + parts[0] + " is outside -90..90";
    if (values[1] < -180 || values[1] > 180)
        return "--coordinates: longitude " + parts[1] + " is outside -180..180";
    // With only three parts, depth stays 0 and passes. Elevation is not bounded.
    if (values[3] < 0) return "--coordinates: depth " + parts[3] + " is below 0";
    p.o.coordinates = Coordinates{values[0], values[1], values[2], values[3]};
    return std::nullopt;
}

std::optional<std::string> setSite(Parse& p, const std::string& v)
{
    if (v.empty()) return "--site: empty name";
    if (auto why = unfitText(v)) return "--site: " + *why;
    p.o.site = v;
    return std::nullopt;
}

std::optional<std::string> setInputRange(Parse& p, const std::string& v)
{
    // Exact text only, so "020" or "20.0" is refused.
    for (const int range : kInputRanges)
        if (v == std::to_string(range)) {
            p.o.inputRange = range;
            return std::nullopt;
        }
    return "--input-range: expected 40, 20 or 2 (volts peak to peak), got '" + v + "'";
}

std::optional<std::string> setSensorFile(Parse& p, const std::string& v)
{
    if (v.empty()) return "--sensor: empty file name";
    p.o.sensorFile = v;
    return std::nullopt;
}

// The rows' order is the order of registration and of the help text.
const Row kRows[] = {
    {"--archive", nullptr, "DIR",
     "archive root; default $XDG_DATA_HOME/kalvex/archive\n(~/.local/share/kalvex/archive)",
     [](Parse& p, const std::string& v) -> std::optional<std::string> {
         p.o.archive = v;
         if (v.empty()) return "--archive: empty folder name";
         return std::nullopt;
     }},
    {"--network", nullptr, "NN", "network code, 1-2 characters; default XX",
     [](Parse& p, const std::string& v) { return setCode(p.o, CodeKind::Network, v); }},
    {"--station", nullptr, "SSSSS", "station code, 1-5 characters; default KALVX",
     [](Parse& p, const std::string& v) { return setCode(p.o, CodeKind::Station, v); }},
    {"--location", nullptr, "LL", "location code, 0-2 characters; default 00",
     [](Parse& p, const std::string& v) { return setCode(p.o, CodeKind::Location, v); }},
    {"--channel-codes", nullptr, "C1,C2,C3",
     "channel codes, 3 characters each; default from the\n"
     "sample rate (band E, S, D, G, M or L), instrument H,\n"
     "orientation Z, N, E",
     [](Parse& p, const std::string& v) { return setChannelCodes(p.o, v, p.channelCodes); }},
    {"--channels", nullptr, "SET",
     "auto, 123, 12 or 1: what the digitizer sends; auto\n"
     "(the default) learns it from the frames' spacing,\n"
     "and a given SET the spacing contradicts is refused",
     setChannels},
    {"--clock", nullptr, "digitizer|host",
     "time from the frame headers (default) or from this\ncomputer's UTC clock", setClock},
    {"--flush-seconds", nullptr, "N",
     "write a partial record at least every N seconds,\n1-3600; default 10", setFlushSeconds},
    {"--silence", nullptr, "SECONDS",
     "say so when no frame has come for SECONDS, again at\n"
     "growing intervals, and when frames come back;\n"
     "1-86400, default 60",
     setSilenceSeconds},
    {"--share", nullptr, "PATH",
     "also carry the device's bytes, as they come, to a\n"
     "pseudo-terminal linked at PATH, for a monitor to\n"
     "watch (kalvex_spectrum PATH); may be given more\n"
     "than once. Only the request character goes on from\n"
     "a share to the device, at most one a second a share;\n"
     "bytes a share's reader does not take and requests\n"
     "held back are dropped and counted",
     addShare},
    {"--ring", nullptr, "DIR",
     "keep the newest records, flushed each second, in a\n"
     "ring in DIR (default ARCHIVE/.ring) for live\n"
     "clients; kept across restarts. Made when given or\n"
     "with --seedlink, else there is none",
     [](Parse& p, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "--ring: empty folder name";
         p.o.ring = v;
         return std::nullopt;
     }},
    {"--ring-size", nullptr, "SIZE",
     "the ring file's size: bytes, or K, M, G (of 1024);\n"
     "1M-9G, default 1G: about a week at 100 sps x 3, 13\n"
     "hours at 1275 sps x 3",
     setRingSize},
    {"--datalink", nullptr, "HOST[:PORT]",
     "push the station's records from the ring to the\n"
     "DataLink server at HOST (port 16000 if none),\n"
     "acknowledged one by one, resumed after a loss; may\n"
     "be given again, one uplink a server",
     [](Parse& p, const std::string& v) -> std::optional<std::string> {
         std::string error;
         const auto t = parseUplinkTarget(v, error);
         if (!t) return "--datalink: " + error;
         // A server counts as a duplicate by host and port together.
         for (const auto& other : p.o.datalinks)
             if (other.host == t->host && other.port == t->port)
                 return "--datalink: " + t->text() + " given twice";
         p.o.datalinks.push_back(*t);
         return std::nullopt;
     }},
    {"--datalink-streams", nullptr, "PATTERN[,PATTERN]",
     "what the uplinks send instead of every channel of\n"
     "NET.STA.LOC: NET_STA_LOC_CHAN patterns, ? one\n"
     "character and * any in a part (XX_HILL1_00_EH?);\n"
     "may be given again",
     [](Parse& p, const std::string& v) -> std::optional<std::string> {
         std::string error;
         if (!datalink::StreamSelection::parse(v, error)) return "--datalink-streams: " + error;
         // Repeated options are joined with commas into one pattern list.
         p.o.datalinkStreams += (p.o.datalinkStreams.empty() ? "" : ",") + v;
         return std::nullopt;
     }},
    {"--seedlink", nullptr, "[ADDR:]PORT",
     "serve the ring over SeedLink on PORT of ADDR (an\n"
     "IPv4 or [IPv6] address or localhost; default\n"
     "127.0.0.1; [::] serves IPv6 and IPv4)",
     setSeedlink},
    {"--seedlink-max-clients", nullptr, "N", "at most N clients at once, 1-1024; default 32",
     setMaxClients},
    {"--seedlink-max-per-address", nullptr, "N",
     "of them at most N from one address (this host's\n"
     "own clients are one), 1-1024; default 8",
     setMaxPerAddress},
    {"--seedlink-allow", nullptr, "ADDR[/PREFIX]",
     "let only these clients in (this host's own too);\n"
     "may be given more than once; default: anyone who\n"
     "reaches the address",
     addAllow},
    {"--stationxml", nullptr, "FILE",
     "write the station's metadata (FDSN StationXML 1.2) to\n"
     "FILE; default ARCHIVE/NET.STA.xml. Rewritten at the\n"
     "start and at each new rate or channel set",
     setStationXml},
    {"--coordinates", nullptr, "LAT,LON,ELEV[,DEPTH]",
     "the sensor's place: degrees north and east, metres\n"
     "above sea level and below the surface; default 0,0,0",
     setCoordinates},
    {"--site", nullptr, "NAME", "the site's name; default the station code", setSite},
    {"--input-range", nullptr, "40|20|2",
     "the digitizer's input range in volts peak to peak,\n"
     "as the monitors' range boxes say; default 20",
     setInputRange},
    {"--sensor", nullptr, "FILE",
     "the sensor's poles, zeros, normalization frequency\n"
     "and generator constant (see the manual page); without\n"
     "it the channels' input units are volts",
     setSensorFile},
    {"--help", "-h", nullptr, "this text",
     [](Parse& p, const std::string&) -> std::optional<std::string> {
         p.o.help = true;
         return std::nullopt;
     }},
    {"--version", "-v", nullptr, "the version",
     [](Parse& p, const std::string&) -> std::optional<std::string> {
         p.o.version = true;
         return std::nullopt;
     }},
};

// The column where each option's help text starts.
constexpr std::size_t kHelpColumn = 25;

// One argument CLI11 left: a short option, taken whole (CLI11 would read
// "-hv" as "-h -v"), an unknown option, or the DEVICE.
void takeLeftover(const std::string& arg, Parse& p)
{
    // A short name must match the whole argument, so "-hv" is refused as an unknown option. A lone
    // "-" is taken as the DEVICE, and "--name=value" is reported by its name only.
    const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                  [&](const Row& r) { return r.shortName && arg == r.shortName; });
    if (row != std::end(kRows)) {
        row->set(p, {});
    } else if (arg.starts_with("-") && arg != "-") {
        const auto name = arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg;
        throw Refused{"unknown option '" + name + "'"};
    } else {
        p.positional.push_back(arg);
    }
}

// The options go through CLI11, each checked as it comes. What CLI11 does not
// know it leaves in order (takeLeftover); those are taken before each option
// and at the end, so the first error on the command line is the one reported.
void walkArgs(const std::vector<std::string>& args, Parse& p)
{
    CLI::App app;
    // Called with no arguments, this removes CLI11's own help flag, so -h and --help reach their
    // rows. allow_extras keeps unknown arguments for takeLeftover.
    app.set_help_flag();
    app.allow_extras();
    std::size_t leftoversTaken = 0;
    const auto takeLeftovers = [&] {
        // Only the leftovers that came since the last call are taken, so each is handled once and
        // in order.
        if (app.remaining_size() == leftoversTaken) return;
        const std::vector<std::string> left = app.remaining();
        for (; leftoversTaken < left.size(); ++leftoversTaken)
            takeLeftover(cli::unmarked(left[leftoversTaken]), p);
    };
    for (const Row& row : kRows) {
        const int values = row.value ? 1 : 0;
        // A switch takes exactly zero values and a value option exactly one. trigger_on_parse runs
        // the setter as the option is met, after the leftovers before it.
        app.add_option(row.name,
                       [&, values, set = row.set](const CLI::results_t& results) {
                           takeLeftovers();
                           // A switch's value, as in --help=x, is let be.
                           const std::string value = values == 1 && !results.empty()
                                                         ? cli::unmarked(results.front())
                                                         : std::string();
                           if (auto error = set(p, value)) throw Refused{*error};
                           return true;
                       })
            ->expected(values, values)
            ->trigger_on_parse();
    }
    std::vector<std::string> given;
    // CLI11 takes them from the back.
    std::transform(args.rbegin(), args.rend(), std::back_inserter(given), cli::marked);
    try {
        app.parse(given);
    } catch (const CLI::ArgumentMismatch&) {
        // Only the last argument can lack its value.
        takeLeftovers();
        // This reports the last argument as written, for example "--station: needs a value".
        throw Refused{args.back() + ": needs a value"};
    } catch (const CLI::ParseError& e) {
        takeLeftovers();
        throw Refused{e.what()};
    }
    takeLeftovers();
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args)
{
    Parse p;
    try {
        walkArgs(args, p);
    } catch (const Refused& refused) {
        return {std::nullopt, refused.message};
    }
    Options& o = p.o;
    // --help or --version skips the DEVICE and consistency checks.
    if (o.help || o.version) return {o, {}};
    if (p.positional.size() != 1)
        return {std::nullopt, p.positional.empty()
                                  ? "no DEVICE given"
                                  : "one DEVICE only, got " + std::to_string(p.positional.size())};
    o.device = p.positional[0];
    // The share's link would take the device's place.
    if (std::find(o.shares.begin(), o.shares.end(), o.device) != o.shares.end())
        return {std::nullopt, "--share: " + o.device + " is the DEVICE"};
    if (auto codesError = checkChannelCodes(o, p.channelCodes)) return {std::nullopt, *codesError};
    // Stream patterns with no --datalink are refused rather than ignored.
    if (!o.datalinkStreams.empty() && o.datalinks.empty())
        return {std::nullopt, "--datalink-streams: no --datalink to send them to"};
    return {o, {}};
}

std::optional<ListenAddress> listenAddress(const std::string& text)
{
    std::string address = "127.0.0.1";
    std::string port = text;
    if (text.starts_with("[")) {
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!isAddress(address, AF_INET6)) return std::nullopt;
    } else if (const auto colon = text.find(':'); colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address != "localhost" && !isAddress(address, AF_INET)) return std::nullopt;
    }
    // 0: any free port, said once listening.
    const auto n = numberIn(port, 0, 65535);
    if (!n) return std::nullopt;
    return ListenAddress{address, *n};
}

// With HOME /home/u and no XDG_DATA_HOME, this gives /home/u/.local/share/kalvex/archive. With no
// HOME it gives ./.local/share/kalvex/archive.
std::string defaultArchive(const char* xdgDataHome, const char* home)
{
    // XDG base directories: a relative XDG_DATA_HOME is to be ignored.
    if (xdgDataHome && xdgDataHome[0] == '/') return std::string(xdgDataHome) + "/kalvex/archive";
    return std::string(home && home[0] ? home : ".") + "/.local/share/kalvex/archive";
}

std::string helpText()
{
    std::string text =
        "Usage: kalvex_record [options] DEVICE\n"
        "Records the Kalvex digitizer's samples from the serial DEVICE (e.g.\n"
        "/dev/ttyUSB0) as miniSEED in an SDS archive, with no window.\n"
        "\n"
        "Options:\n";
    // Each entry lists the short name, the long name and the value name, with the help text at
    // kHelpColumn.
    for (const Row& row : kRows) {
        std::string names = row.shortName ? std::string(row.shortName) + ", " : std::string();
        names += row.name;
        if (row.value) names += std::string(" ") + row.value;
        text += cli::helpEntry(names, row.help, kHelpColumn);
    }
    return text + R"(
Codes are capital letters A-Z and digits 0-9. Samples are the digitizer's
counts made signed (code - 8388608). A DEVICE not there yet is waited for.
SIGINT, SIGTERM or SIGHUP writes everything and ends. Exit status: 0 done,
1 a device that will not open or an error, an archive that cannot be written,
a share that cannot be made or a --stationxml file that cannot be read back,
2 bad options, a bad --sensor file or a line that contradicts --channels,
3 records lost (dropped or unwritten; the summary says how many).
)";
}

}  // namespace kalvex::record
