#include "sim/options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "sim/text_parse.h"

namespace kalvex::sim {

namespace {

template <typename T>
T parseNumberOption(std::string_view name, std::string_view text, T max)
{
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || value > max)
        badUsage(std::string(name) + ": bad value '" + std::string(text) + "'");
    return value;
}

}  // namespace

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: kalvex_sim [options]\n"
        "Simulates the three-channel digitizer. By default opens a pseudo-terminal,\n"
        "prints its slave path and streams one frame a second after the host sends '>'.\n"
        "\n"
        "Output:\n"
        "  --link PATH        also make symlink PATH -> slave (removed on exit)\n"
        "  --stdout           write frames to stdout, starting at once\n"
        "  --file PATH        write frames to PATH, starting at once\n"
        "Streaming:\n"
        "  --now              do not wait for '>' (pty)\n"
        "  --fast             no pacing: as fast as the reader takes the bytes\n"
        "  --frames N         stop after N frames (0: never send; default unlimited)\n"
        "  --replay FILE...   send the samples of miniSEED files (as kalvex_record writes\n"
        "                     them) again, one frame a second of the recorded rate, with\n"
        "                     the recorded date and time in each header; up to three\n"
        "                     channels, ordered Z, N, E, then by code; counts outside\n"
        "                     the 24-bit range are clipped and reported; stops at the\n"
        "                     recording's end\n"
        "  --exit-after       pty: exit after the last frame instead of staying open\n"
        "  --junk N           N filler bytes ('x') before each frame's sync\n"
        "Frames:\n"
        "  --rate-code N      0..255, samples per second = 5*N (0 means 1); default 20\n"
        "  --channels SET     123 | 12 | 1 | 0 (header only); default 123\n"
        "  --signal C=WAVE    channel C (1..3): sine:FREQ_HZ:AMP_V[:OFFSET_V],\n"
        "                     const:CODE, ramp:STEP, noise:AMP_V\n"
        "                     defaults: 1=sine:1:5 2=sine:3:3 3=sine:7:1\n"
        "  --seed N           noise seed; default 1\n"
        "  --date YY-MM-DD    first frame date, YY 0..127 (20YY); default 26-12-15\n"
        "  --time HH:MM:SS    first frame time; default 12:00:00\n"
        "  \"HDA\" inside sample data: --signal 1=const:0x414448 makes every channel-1\n"
        "  sample 48 44 41 on the wire (codes go low byte first).\n"
        "Faults (frames are numbered from 1 in the order they are made, across\n"
        "reconnections; one the reader left in mid-frame keeps its number, one not\n"
        "begun goes whole to the next reader; BYTES count from the frame's sync \"H\",\n"
        "so 18 is the first block byte; BYTES left out means the middle of the\n"
        "block, 18 + block/2. All but --noise-between and --vanish may be given\n"
        "again for other frames):\n"
        "  --noise-between N  N random bytes (from --seed) before every frame, ahead\n"
        "                     of any --junk filler\n"
        "  --noise-frame K:N  N random bytes before frame K\n"
        "  --cut-frame K[:BYTES]\n"
        "                     frame K ends after BYTES bytes; the next frame comes at\n"
        "                     its usual time\n"
        "  --stall K:SECONDS[:BYTES]\n"
        "                     after BYTES bytes of frame K (default 17), nothing for\n"
        "                     SECONDS, then the rest; later frames move on by as much\n"
        "  --burst K:COUNT:PAUSE_S\n"
        "                     nothing for PAUSE_S seconds after frame K-1 is out (or\n"
        "                     after the request, for K=1), then frames K..K+COUNT-1\n"
        "                     back to back, unpaced; then one a second again\n"
        "  --vanish K[:BYTES] after BYTES bytes of frame K the device goes: the reader\n"
        "                     is given up to 2 s to take them, then the pty closes,\n"
        "                     the --link is removed and kalvex_sim exits 0\n"
        "                     (--stdout/--file: the output just ends)\n"
        "  --rate-change K:CODE\n"
        "                     from frame K on, rate code CODE (0..255) in the headers\n"
        "                     and blocks of that rate; the signals go on in time\n"
        "  Stalls and pauses hold with --fast too.\n"
        "Other:\n"
        "  -v, --verbose      log connection events to stderr\n"
        "  -h, --help         this text\n",
        out);
}

[[noreturn]] void badUsage(const std::string& message)
{
    std::fprintf(stderr, "kalvex_sim: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'kalvex_sim --help'.\n");
    std::exit(kExitUsage);
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&]() -> std::string_view {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= argc) badUsage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        auto flag = [&] {
            if (inlineValue) badUsage(std::string(arg) + " takes no value");
        };

        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "-v" || arg == "--verbose") {
            flag();
            o.verbose = true;
        } else if (arg == "--link") {
            o.linkPath = value();
            if (o.linkPath.empty()) badUsage("--link: empty path");
        } else if (arg == "--stdout") {
            flag();
            if (o.output == Output::File) badUsage("--stdout and --file exclude each other");
            o.output = Output::Stdout;
        } else if (arg == "--file") {
            if (o.output == Output::Stdout) badUsage("--stdout and --file exclude each other");
            o.output = Output::File;
            o.filePath = value();
            if (o.filePath.empty()) badUsage("--file: empty path");
        } else if (arg == "--now") {
            flag();
            o.now = true;
        } else if (arg == "--fast") {
            flag();
            o.fast = true;
        } else if (arg == "--exit-after") {
            flag();
            o.exitAfter = true;
        } else if (arg == "--replay") {
            o.replayFiles.emplace_back(value());
            // FILE... : every argument up to the next option.
            while (i + 1 < argc && argv[i + 1][0] != '-') o.replayFiles.emplace_back(argv[++i]);
        } else if (arg == "--frames") {
            o.frames = parseNumberOption<unsigned long long>(arg, value(), ~0ull);
        } else if (isFaultOption(arg)) {
            if (const auto error = addFault(o.frame.faults, arg, value())) badUsage(*error);
        } else if (arg == "--junk") {
            o.frame.junk = parseNumberOption<std::size_t>(arg, value(), std::size_t{1} << 24);
        } else if (arg == "--rate-code") {
            o.signalOptions.emplace_back(arg);
            o.frame.rateCode =
                static_cast<std::uint8_t>(parseNumberOption<unsigned>(arg, value(), 255));
        } else if (arg == "--channels") {
            o.signalOptions.emplace_back(arg);
            const auto v = value();
            const auto c = parseChannels(v);
            if (!c) badUsage("--channels: expected 123, 12, 1 or 0, got '" + std::string(v) + "'");
            o.frame.channels = *c;
        } else if (arg == "--signal") {
            o.signalOptions.emplace_back(arg);
            const auto v = value();
            if (v.size() < 3 || v[0] < '1' || v[0] > '3' || v[1] != '=')
                badUsage("--signal: expected C=WAVE with C in 1..3, got '" + std::string(v) + "'");
            const auto wave = parseSignal(v.substr(2));
            if (!wave) badUsage("--signal: bad signal '" + std::string(v.substr(2)) + "'");
            o.frame.signals[v[0] - '1'] = *wave;
        } else if (arg == "--seed") {
            o.frame.seed = parseNumberOption<std::uint64_t>(arg, value(), ~std::uint64_t{0});
        } else if (arg == "--date") {
            o.signalOptions.emplace_back(arg);
            const auto v = value();
            const auto d = parseDate(v, o.frame.start);
            if (!d)
                badUsage("--date: expected a valid YY-MM-DD (YY 0..127), got '" + std::string(v) +
                         "'");
            o.frame.start = *d;
        } else if (arg == "--time") {
            o.signalOptions.emplace_back(arg);
            const auto v = value();
            // Checked against the date later, in case --date comes after.
            const auto t = parseTime(v, DateTime{0, 1, 1, 0, 0, 0});
            if (!t) badUsage("--time: expected HH:MM:SS, got '" + std::string(v) + "'");
            o.frame.start.hour = t->hour;
            o.frame.start.minute = t->minute;
            o.frame.start.second = t->second;
        } else {
            badUsage("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (!o.linkPath.empty() && o.output != Output::Pty) badUsage("--link needs the pty output");
    if (!o.replayFiles.empty() && !o.signalOptions.empty())
        badUsage(o.signalOptions.front() + " and --replay exclude each other: the recording gives "
                 "the rate, the channels, the samples and the times");
    if (!o.replayFiles.empty() && !o.frame.faults.rateChanges.empty())
        badUsage("--rate-change and --replay exclude each other");
    if (const auto error = checkFaults(o.frame)) badUsage(*error);
    return o;
}

}  // namespace kalvex::sim
