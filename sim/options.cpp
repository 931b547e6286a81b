/*
 * Turns the argument list into Options. Each named row of kRows becomes a CLI11 option whose
 * callback runs the row's setter as soon as CLI11 reaches it, because of trigger_on_parse. Setters
 * fill a shared Walk and return an error string. set() turns an error, --help or --version into a
 * thrown Stop, which parseOptions catches, so whichever comes first on the command line decides
 * the result. Short options and unknown arguments that CLI11 sets aside are matched against the
 * same table in order, before each option's callback and at the end. A finished walk is then
 * checked as a whole by checkTogether, and helpText prints the same table.
 */
#include "sim/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "platform/cli_args.h"
#include "sim/text_parse.h"

namespace kalvex::sim {

namespace {

// What the setters fill in as the walk goes. help and version are set only by their own rows, and
// set() ends the walk as soon as either is true.
struct Walk {
    Options o;
    bool help = false;
    bool version = false;
};

// The first error, --help or --version ends the walk, as it comes on the
// command line.
struct Stop {
    std::optional<std::string> error;  // none after --help and --version
};

using Error = std::optional<std::string>;
using Setter = Error (*)(Walk&, std::string_view name, std::string_view value);

// One option: what CLI11 is told, and what --help says. A row without a name
// is a line of the help only.
struct Row {
    const char* name;
    const char* shortName;  // nullptr when it has none
    const char* value;      // the value's name; nullptr for a switch
    const char* help;       // lines after the first start at the help's column
    // Null only on rows without a name; walkArgs never registers those, so it is never called
    // through them.
    Setter set;
};

// Parses all of `text` as a decimal T with std::from_chars. A text made only of digits, with no
// sign, is a range error whether it overflows T or just exceeds `max`; anything else that fails or
// leaves characters unread is a bad value. For example, with max 255, "300" gives "out of range
// (0..255)", while "12x", "-1" and "" each give "bad value".
template <typename T>
Error parseNumberOption(std::string_view name, std::string_view text, T max, T& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // A number too big for T is out of range as well, not malformed.
    const bool digits = !text.empty() && ptr == end && text.front() != '-';
    if (digits && (ec == std::errc::result_out_of_range || (ec == std::errc{} && value > max)))
        return std::string(name) + ": " + std::string(text) + " is out of range (0.." +
               std::to_string(max) + ")";
    if (text.empty() || ec != std::errc{} || ptr != end)
        return std::string(name) + ": bad value '" + std::string(text) + "'";
    return std::nullopt;
}

Error setFrames(Walk& w, std::string_view name, std::string_view v)
{
    unsigned long long n = 0;
    // A maximum of ~0ull makes only an overflow of unsigned long long a range error. A given 0 is
    // kept, and the help reads it as never sending.
    if (auto error = parseNumberOption(name, v, ~0ull, n)) return error;
    w.o.frames = n;
    return std::nullopt;
}

Error setJunk(Walk& w, std::string_view name, std::string_view v)
{
    // The bound is 1 << 24, so up to 16777216 filler bytes before each frame.
    return parseNumberOption(name, v, std::size_t{1} << 24, w.o.frame.junk);
}

Error setSeed(Walk& w, std::string_view name, std::string_view v)
{
    return parseNumberOption(name, v, ~std::uint64_t{0}, w.o.frame.seed);
}

Error setRateCode(Walk& w, std::string_view name, std::string_view v)
{
    // The name is recorded before the value is checked, so that checkTogether can name the first
    // frame-shaping option given when it is refused beside --replay.
    w.o.signalOptions.emplace_back(name);
    unsigned code = 0;
    if (auto error = parseNumberOption(name, v, 255u, code)) return error;
    w.o.frame.rateCode = static_cast<std::uint8_t>(code);
    return std::nullopt;
}

Error setChannels(Walk& w, std::string_view name, std::string_view v)
{
    w.o.signalOptions.emplace_back(name);
    const auto c = parseChannels(v);
    if (!c) return "--channels: expected 123, 12, 1 or 0, got '" + std::string(v) + "'";
    w.o.frame.channels = *c;
    return std::nullopt;
}

Error setSignal(Walk& w, std::string_view name, std::string_view v)
{
    w.o.signalOptions.emplace_back(name);
    // The value must look like "C=WAVE" with C from 1 to 3 and some wave text after '='. "1=" is
    // too short, and "4=sine:1:5" fails the digit test. v[0] - '1' turns '1'..'3' into
    // signals[0..2]; for example, "2=sine:3:3" sets signals[1] from "sine:3:3".
    if (v.size() < 3 || v[0] < '1' || v[0] > '3' || v[1] != '=')
        return "--signal: expected C=WAVE with C in 1..3, got '" + std::string(v) + "'";
    const auto wave = parseSignal(v.substr(2));
    if (!wave) return "--signal: bad signal '" + std::string(v.substr(2)) + "'";
    w.o.frame.signals[v[0] - '1'] = *wave;
    return std::nullopt;
}

Error setDate(Walk& w, std::string_view name, std::string_view v)
{
    w.o.signalOptions.emplace_back(name);
    const auto d = parseDate(v, w.o.frame.start);
    if (!d) return "--date: expected a valid YY-MM-DD (YY 0..127), got '" + std::string(v) + "'";
    w.o.frame.start = *d;
    return std::nullopt;
}

Error setTime(Walk& w, std::string_view name, std::string_view v)
{
    w.o.signalOptions.emplace_back(name);
    // Checked against the date later, in case --date comes after.
    const auto t = parseTime(v, DateTime{0, 1, 1, 0, 0, 0});
    if (!t) return "--time: expected HH:MM:SS, got '" + std::string(v) + "'";
    w.o.frame.start.hour = t->hour;
    w.o.frame.start.minute = t->minute;
    w.o.frame.start.second = t->second;
    return std::nullopt;
}

Error setFault(Walk& w, std::string_view name, std::string_view v)
{
    // Every fault option shares this setter; addFault is passed the option's name to tell them
    // apart.
    return addFault(w.o.frame.faults, name, v);
}

Error outputConflict(const Walk& w, Output wanted)
{
    // Pty is the default, so only --stdout meeting --file, in either order, is refused. Repeating
    // the same option passes, and a later --file replaces the path.
    if (w.o.output != Output::Pty && w.o.output != wanted)
        return "--stdout and --file exclude each other";
    return std::nullopt;
}

// FILE...: the arguments up to the next one that starts with '-'.
Error addReplay(Walk& w, std::string_view, std::string_view v)
{
    // Each value CLI11 hands to the --replay callback is one path. The callback refuses a later
    // value that starts with '-', so the list ends at the next option.
    w.o.replayFiles.emplace_back(v);
    return std::nullopt;
}

// Printed in this order by helpText and registered in this order with CLI11. Rows without a name
// are copied into the help as they stand, headings included.
const Row kRows[] = {
    {nullptr, nullptr, nullptr, "Output:\n", nullptr},
    {"--link", nullptr, "PATH", "also make symlink PATH -> slave (removed on exit)",
     [](Walk& w, std::string_view, std::string_view v) -> Error {
         w.o.linkPath = v;
         if (v.empty()) return "--link: empty path";
         return std::nullopt;
     }},
    {"--stdout", nullptr, nullptr, "write frames to stdout, starting at once",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         if (auto error = outputConflict(w, Output::Stdout)) return error;
         w.o.output = Output::Stdout;
         return std::nullopt;
     }},
    {"--file", nullptr, "PATH", "write frames to PATH, starting at once",
     [](Walk& w, std::string_view, std::string_view v) -> Error {
         if (auto error = outputConflict(w, Output::File)) return error;
         w.o.output = Output::File;
         w.o.filePath = v;
         if (v.empty()) return "--file: empty path";
         return std::nullopt;
     }},
    {nullptr, nullptr, nullptr, "Streaming:\n", nullptr},
    {"--now", nullptr, nullptr, "do not wait for '>' (pty)",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         w.o.now = true;
         return std::nullopt;
     }},
    {"--fast", nullptr, nullptr, "no pacing: as fast as the reader takes the bytes",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         w.o.fast = true;
         return std::nullopt;
     }},
    {"--overrun", nullptr, nullptr,
     "pty: what the reader's side will not take is lost, as when a\n"
     "UART's receiver overruns: never waited for; counted and\n"
     "said when it begins, when it stops and at the end",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         w.o.overrun = true;
         return std::nullopt;
     }},
    {"--frames", nullptr, "N", "stop after N frames (0: never send; default unlimited)", setFrames},
    {"--replay", nullptr, "FILE...",
     "send the samples of miniSEED files (as kalvex_record writes\n"
     "them) again, one frame a second of the recorded rate, with\n"
     "the recorded date and time in each header; up to three\n"
     "channels, ordered Z, N, E, then by code; counts outside\n"
     "the 24-bit range are clipped and reported; stops at the\n"
     "recording's end",
     addReplay},
    {"--exit-after", nullptr, nullptr, "pty: exit after the last frame instead of staying open",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         w.o.exitAfter = true;
         return std::nullopt;
     }},
    {"--junk", nullptr, "N", "N filler bytes ('x') before each frame's sync", setJunk},
    {nullptr, nullptr, nullptr, "Frames:\n", nullptr},
    {"--rate-code", nullptr, "N", "0..255, samples per second = 5*N (0 means 1); default 20",
     setRateCode},
    {"--channels", nullptr, "SET", "123 | 12 | 1 | 0 (header only); default 123", setChannels},
    {"--signal", nullptr, "C=WAVE",
     "channel C (1..3): sine:FREQ_HZ:AMP_V[:OFFSET_V],\n"
     "const:CODE, ramp:STEP, noise:AMP_V\n"
     "defaults: 1=sine:1:5 2=sine:3:3 3=sine:7:1",
     setSignal},
    {"--seed", nullptr, "N", "noise seed; default 1", setSeed},
    {"--date", nullptr, "YY-MM-DD", "first frame date, YY 0..127 (20YY); default 26-12-15",
     setDate},
    {"--time", nullptr, "HH:MM:SS", "first frame time; default 12:00:00", setTime},
    {nullptr, nullptr, nullptr,
     "  \"HDA\" inside sample data: --signal 1=const:0x414448 makes every channel-1\n"
     "  sample 48 44 41 on the wire (codes go low byte first).\n"
     "Faults (frames are numbered from 1 in the order they are made, across\n"
     "reconnections; one the reader left in mid-frame keeps its number, one not\n"
     "begun goes whole to the next reader; BYTES count from the frame's sync \"H\",\n"
     "so 18 is the first block byte; BYTES left out means the middle of the\n"
     "block, 18 + block/2. All but --noise-between and --vanish may be given\n"
     "again for other frames):\n",
     nullptr},
    {"--noise-between", nullptr, "N",
     "N random bytes (from --seed) before every frame, ahead\nof any --junk filler", setFault},
    {"--noise-frame", nullptr, "K:N", "N random bytes before frame K", setFault},
    {"--cut-frame", nullptr, "K[:BYTES]",
     "frame K ends after BYTES bytes; the next frame comes at\nits usual time", setFault},
    {"--stall", nullptr, "K:SECONDS[:BYTES]",
     "after BYTES bytes of frame K (default 17), nothing for\n"
     "SECONDS, then the rest; later frames move on by as much",
     setFault},
    {"--burst", nullptr, "K:COUNT:PAUSE_S",
     "nothing for PAUSE_S seconds after frame K-1 is out (or\n"
     "after the request, for K=1), then frames K..K+COUNT-1\n"
     "back to back, unpaced; then one a second again",
     setFault},
    {"--vanish", nullptr, "K[:BYTES]",
     "after BYTES bytes of frame K the device goes: the reader\n"
     "is given up to 2 s to take them, then the pty closes,\n"
     "the --link is removed and kalvex_sim exits 0\n"
     "(--stdout/--file: the output just ends)",
     setFault},
    {"--rate-change", nullptr, "K:CODE",
     "from frame K on, rate code CODE (0..255) in the headers\n"
     "and blocks of that rate; the signals go on in time",
     setFault},
    {nullptr, nullptr, nullptr, "  Stalls and pauses hold with --fast too.\nOther:\n", nullptr},
    {"--verbose", "-v", nullptr, "log connection events to stderr",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         w.o.verbose = true;
         return std::nullopt;
     }},
    {"--help", "-h", nullptr, "this text",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         w.help = true;
         return std::nullopt;
     }},
    {"--version", nullptr, nullptr, "the program's name and version",
     [](Walk& w, std::string_view, std::string_view) -> Error {
         w.version = true;
         return std::nullopt;
     }},
};

// The column where each option's help text begins, after its names and value name, for example
// "-v, --verbose" padded out to it.
constexpr std::size_t kHelpColumn = 21;

void set(Walk& w, const Row& row, const std::string& name, const std::string& value)
{
    // Throwing is what stops CLI11's parse midway. Stop carries the setter's error, or nothing
    // when --help or --version has just been seen.
    if (auto error = row.set(w, name, value)) throw Stop{std::move(error)};
    if (w.help || w.version) throw Stop{};
}

// The options go through CLI11, each checked as it comes. What CLI11 does not
// know it leaves in order: the short options, which are taken whole (CLI11
// would read "-vh" as "-v -h"), and the unknown ones. Those are taken before
// each option and at the end, so that the first error, or --help, on the
// command line is the one that counts.
void walkArgs(const std::vector<std::string>& args, Walk& w)
{
    // set_help_flag() with no name removes CLI11's own --help, so that --help is handled by its
    // row here. allow_extras keeps short and unknown arguments in remaining() instead of failing
    // on them.
    CLI::App app;
    app.set_help_flag();
    app.allow_extras();
    std::size_t leftoversTaken = 0;
    // leftoversTaken counts the remaining() entries already handled. Comparing it with
    // remaining_size() first skips copying the list when nothing new has been set aside.
    const auto takeLeftovers = [&] {
        if (app.remaining_size() == leftoversTaken) return;
        const std::vector<std::string> left = app.remaining();
        for (; leftoversTaken < left.size(); ++leftoversTaken) {
            const std::string arg = cli::unmarked(left[leftoversTaken]);
            const auto row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) {
                // A leftover must match a short name exactly, so "-vh" is an unknown option rather
                // than -v followed by -h.
                return r.shortName && arg == r.shortName;
            });
            if (row == std::end(kRows)) throw Stop{"unknown option '" + arg + "'"};
            set(w, *row, arg, {});
        }
    };
    for (const Row& row : kRows) {
        if (!row.name) continue;
        const int values = row.value ? 1 : 0;
        // FILE...: as many as come, but CLI11 needs a bound.
        const int most = row.set == addReplay ? 1 << 20 : values;
        app.add_option(row.name,
                       [&, r = &row, values](const CLI::results_t& results) {
                           // Leftovers that came before this option are handled first, so an
                           // earlier unknown argument or -h wins over this option.
                           takeLeftovers();
                           if (values == 0) {
                               // A switch refuses a value after '=', but for --help.
                               const bool given = !results.empty() && !results.front().empty();
                               if (given && std::string_view(r->name) != "--help")
                                   throw Stop{std::string(r->name) + " takes no value"};
                               set(w, *r, r->name, {});
                               return true;
                           }
                           for (std::size_t i = 0; i < results.size(); ++i) {
                               const std::string value = cli::unmarked(results[i]);
                               // Where the files end, an option must follow.
                               if (i > 0 && value.starts_with("-"))
                                   throw Stop{"unknown option '" + value + "'"};
                               set(w, *r, r->name, value);
                           }
                           return true;
                       })
            ->expected(values, most)
            ->trigger_on_parse();
    }
    std::vector<std::string> given;
    // CLI11 takes them from the back.
    std::transform(args.rbegin(), args.rend(), std::back_inserter(given), cli::marked);
    try {
        app.parse(given);
    } catch (const CLI::ArgumentMismatch&) {
        // Only the last argument can lack its value. --file beside --stdout
        // is refused before its value is looked for.
        takeLeftovers();
        // args.back() is the last argument as given. With "--stdout --file", the clash of outputs
        // is reported instead of the missing path.
        if (args.back() == "--file")
            if (auto error = outputConflict(w, Output::File)) throw Stop{std::move(error)};
        throw Stop{args.back() + " needs a value"};
    } catch (const CLI::ParseError& e) {
        takeLeftovers();
        throw Stop{e.what()};
    }
    // Handles short or unknown arguments that come after the last option.
    takeLeftovers();
}

// Checks that need the whole command line. The first rule broken is the one reported, and the
// fault checks run last.
Error checkTogether(const Options& o)
{
    if (!o.linkPath.empty() && o.output != Output::Pty) return "--link needs the pty output";
    // front() is the first of --rate-code, --channels, --signal, --date and --time that was given,
    // and it is named in the message.
    if (!o.replayFiles.empty() && !o.signalOptions.empty())
        return o.signalOptions.front() +
               " and --replay exclude each other: the recording gives "
               "the rate, the channels, the samples and the times";
    if (!o.replayFiles.empty() && !o.frame.faults.rateChanges.empty())
        return "--rate-change and --replay exclude each other";
    return checkFaults(o.frame);
}

}  // namespace

// The fixed header, then each row: a help-only row as written, and an option as "-v, --verbose" or
// "--frames N" followed by its help at kHelpColumn.
std::string helpText()
{
    std::string text =
        "Usage: kalvex_sim [options]\n"
        "Simulates the three-channel digitizer. By default opens a pseudo-terminal,\n"
        "prints its slave path and streams one frame a second after the host sends '>'.\n"
        "\n";
    for (const Row& row : kRows) {
        if (!row.name) {
            text += row.help;
            continue;
        }
        std::string names = row.shortName ? std::string(row.shortName) + ", " : std::string();
        names += row.name;
        if (row.value) names += std::string(" ") + row.value;
        text += cli::helpEntry(names, row.help, kHelpColumn);
    }
    return text;
}

void usage(std::FILE* out)
{
    std::fputs(helpText().c_str(), out);
}

[[noreturn]] void badUsage(const std::string& message)
{
    std::fprintf(stderr, "kalvex_sim: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'kalvex_sim --help'.\n");
    // Exit status 2, kExitUsage, which tells a usage error apart from a run that failed.
    std::exit(kExitUsage);
}

// Returns options only after a full walk that passed checkTogether. Otherwise it returns exactly
// one of: help, version, or an error message.
ParsedOptions parseOptions(const std::vector<std::string>& args)
{
    Walk w;
    try {
        walkArgs(args, w);
    } catch (const Stop& stop) {
        // A Stop with no error comes only from --help or --version. Since the first one ends the
        // walk, at most one of the two flags is true.
        if (!stop.error) return {std::nullopt, w.help, {}, w.version};
        return {std::nullopt, false, *stop.error, false};
    }
    if (auto error = checkTogether(w.o)) return {std::nullopt, false, *error};
    return {w.o, false, {}};
}

}  // namespace kalvex::sim
