#include "drum/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>

#include "drum/layout.h"

namespace kalvex::drum {

ParsedOptions parseOptions(int argc, const char* const* argv, const char* version)
{
    ParsedOptions out;
    DrumOptions& o = out.options;
    CLI::App app{"A day of one channel at a glance: rows of minutes, one under the other.",
                 "kalvex_drum"};
    std::string filter = "none", end, size, stream, server;
    std::vector<std::string> every;
    app.add_option("--archive", o.archive,
                   "SDS archive root; default the recorder's\n($XDG_DATA_HOME/kalvex/archive)");
    app.add_option("--hours", o.hours, "hours shown (default 24)")->check(CLI::Range(1, 168));
    app.add_option("--row-minutes", o.rowMinutes,
                   "minutes a row: 5, 10, 15, 30 or 60 (default 15)");
    app.add_option("--filter", filter, "none, highpass:F, lowpass:F or bandpass:F1:F2 (Hz)");
    app.add_option("--end", end, "the drum's end in UTC, 2026-12-15T12:00:00 (default now)");
    app.add_option("--snapshot", o.snapshot, "draw into FILE.png with no display and exit");
    app.add_option("--size", size, "the snapshot's WxH in pixels (default 1600x1200)");
    app.add_option("--snapshot-every", every, "MINUTES PATTERN: a PNG on a schedule")->expected(2);
    app.add_flag("--local", o.local, "label rows in local time too");
    app.add_option("--clip", o.clipRows, "row heights a trace may reach (default 1)")
        ->check(CLI::Range(0.1, 10.0));
    app.add_option("--seedlink", server,
                   "HOST:PORT of a SeedLink server for the live edge (default\n"
                   "127.0.0.1:18000, kalvex_record --seedlink); none: the day files only.\n"
                   "A refused or dropped connection is tried again after 1 s, doubling\n"
                   "to 60 s, from the record after the last one had. Where the archive\n"
                   "cannot be read, the hours come from the server (TIME)");
    app.add_option("stream", stream, "NET.STA.LOC.CHAN (default the first Z channel)");
    app.set_version_flag("--version", std::string("kalvex_drum ") + version);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out.exit = 0;
        out.output = app.help();
        return out;
    } catch (const CLI::CallForVersion&) {
        out.exit = 0;
        out.output = std::string("kalvex_drum ") + version + "\n";
        return out;
    } catch (const CLI::ParseError& e) {
        out.exit = 2;
        out.output = std::string("kalvex_drum: ") + e.what() + "\n";
        return out;
    }
    const auto fail = [&](const std::string& why) {
        out.exit = 2;
        out.output = "kalvex_drum: " + why + "\n";
        return out;
    };
    if (!validRowMinutes(o.rowMinutes)) return fail("--row-minutes: 5, 10, 15, 30 or 60");
    const auto parsed = parseFilter(filter);
    if (!parsed.spec) return fail(parsed.error);
    o.filter = *parsed.spec;
    if (!end.empty()) {
        std::int64_t t = 0;
        if (!parseUtc(end, t)) return fail("--end: a UTC time as 2026-12-15T12:00:00");
        o.end = t;
    }
    if (!size.empty()) {
        char x = 0, tail = 0;
        if (std::sscanf(size.c_str(), "%d%c%d%c", &o.width, &x, &o.height, &tail) != 3 ||
            x != 'x' || o.width < 200 || o.height < 100 || o.width > 16384 || o.height > 16384)
            return fail("--size: WxH, from 200x100 to 16384x16384");
    }
    if (!every.empty()) {
        try {
            std::size_t used = 0;
            o.snapshotEvery = std::stoi(every[0], &used);
            if (used != every[0].size() || o.snapshotEvery < 1) throw std::invalid_argument("");
        } catch (const std::exception&) {
            return fail("--snapshot-every: MINUTES (a whole number from 1) and a PATTERN");
        }
        o.snapshotPattern = every[1];
    }
    if (!server.empty() && !parseServer(server, o.seedlinkHost, o.seedlinkPort))
        return fail("--seedlink: HOST:PORT (a port from 1 to 65535) or none");
    if (!stream.empty()) {
        o.stream = StreamId::parse(stream);
        if (!o.stream) return fail("not a stream NET.STA.LOC.CHAN: " + stream);
    }
    return out;
}

bool parseServer(const std::string& text, std::string& host, int& port)
{
    if (text == "none") {
        host.clear();
        port = 0;
        return true;
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string name = text.substr(0, colon);
    if (name.front() == '[') {
        if (name.size() < 3 || name.back() != ']') return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return false;  // a v6 address needs its brackets
    }
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(digits);
    if (value < 1 || value > 65535) return false;
    host = name;
    port = value;
    return true;
}

std::string defaultArchiveRoot(const char* xdgDataHome, const char* home)
{
    if (xdgDataHome && xdgDataHome[0] == '/') return std::string(xdgDataHome) + "/kalvex/archive";
    return std::string(home ? home : "") + "/.local/share/kalvex/archive";
}

std::string snapshotName(const std::string& pattern, std::int64_t micros)
{
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char name[4096];
    const std::size_t n = std::strftime(name, sizeof name, pattern.c_str(), &tm);
    return n ? std::string(name, n) : pattern;
}

}  // namespace kalvex::drum
