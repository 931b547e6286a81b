/*
 * Parses option values into waveforms, channel sets, dates, times and faults, each returned as an
 * optional that is empty on malformed or out-of-range text. The small helpers split text on a
 * separator and wrap std::from_chars, and they reject any text not used up in full. addFault reads
 * a frame number from the first colon field, then checks the option's other fields and any clash
 * with faults already added. It returns a message on failure and nothing on success.
 */
#include "sim/text_parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kalvex::sim {

namespace {

// Always gives at least one part: "" gives one empty part, "a::b" gives a, "" and b, and a
// trailing separator adds an empty last part.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(sep);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

template <typename T>
std::optional<T> parseWhole(std::string_view text, int base = 10)
{
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // The end check rejects trailing text, as in "12x", and an empty string is rejected outright.
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::optional<double> parseReal(std::string_view text)
{
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // The finiteness test turns away the infinities and NaN that from_chars can read.
    if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Decimal, or hex with 0x, since codes are often easier to read in hex.
std::optional<std::uint32_t> parseCode(std::string_view text)
{
    std::optional<std::uint32_t> v;
    // A bare "0x" leaves an empty hex part, which parseWhole rejects.
    if (text.starts_with("0x") || text.starts_with("0X"))
        v = parseWhole<std::uint32_t>(text.substr(2), 16);
    else
        v = parseWhole<std::uint32_t>(text);
    if (!v || *v > kCodeMax) return std::nullopt;
    return v;
}

std::optional<std::array<int, 3>> parseTriple(std::string_view text, char sep)
{
    const auto parts = split(text, sep);
    if (parts.size() != 3) return std::nullopt;
    std::array<int, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        // No sign or spaces: from_chars would take "-1" for an int.
        if (parts[i].empty() || parts[i].size() > 3 || parts[i].front() == '-') return std::nullopt;
        const auto v = parseWhole<int>(parts[i]);
        if (!v) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

// 1 << 24 is 16777216, the limit named in the --noise-between message.
constexpr std::size_t kMaxFaultBytes = std::size_t{1} << 24;
constexpr double kMaxFaultSeconds = 1e6;

// No sign: from_chars would take "-1" for a signed type, and "+1" is no number.
template <typename T>
std::optional<T> parseCount(std::string_view text, T min, T max)
{
    // A leading '+' needs no test here, since from_chars does not accept it.
    if (text.empty() || text.front() == '-') return std::nullopt;
    const auto v = parseWhole<T>(text);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

std::optional<double> parseSeconds(std::string_view text)
{
    const auto v = parseReal(text);
    if (!v || *v < 0 || *v > kMaxFaultSeconds) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parseFrameNumber(std::string_view text)
{
    // Frame numbers start at 1, so K = 0 is rejected.
    return parseCount<std::uint64_t>(text, 1, ~std::uint64_t{0});
}

std::optional<std::size_t> parseFaultBytes(std::string_view text)
{
    return parseCount<std::size_t>(text, 0, kMaxFaultBytes);
}

}  // namespace

std::optional<Waveform> parseSignal(std::string_view text)
{
    const auto parts = split(text, ':');
    Waveform s;
    // split always returns at least one part, so parts[0] exists even for empty text.
    const auto kind = parts[0];
    if (kind == "sine") {
        if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
        const auto f = parseReal(parts[1]);
        const auto a = parseReal(parts[2]);
        // The offset field is optional and defaults to 0: "sine:50:1.5" is 50 Hz, amplitude 1.5,
        // offset 0.
        const auto o = parts.size() == 4 ? parseReal(parts[3]) : std::optional<double>(0.0);
        if (!f || !a || !o) return std::nullopt;
        s.kind = Waveform::Kind::Sine;
        s.freqHz = *f;
        s.ampVolts = *a;
        s.offsetVolts = *o;
        return s;
    }
    // Every kind other than sine takes exactly one value after the colon.
    if (parts.size() != 2) return std::nullopt;
    if (kind == "const") {
        const auto c = parseCode(parts[1]);
        if (!c) return std::nullopt;
        s.kind = Waveform::Kind::Const;
        s.code = *c;
        return s;
    }
    if (kind == "ramp") {
        // The ramp step is signed, so "ramp:-3" is accepted.
        const auto step = parseWhole<std::int64_t>(parts[1]);
        if (!step) return std::nullopt;
        s.kind = Waveform::Kind::Ramp;
        s.step = *step;
        return s;
    }
    if (kind == "noise") {
        const auto a = parseReal(parts[1]);
        if (!a || *a < 0) return std::nullopt;
        s.kind = Waveform::Kind::Noise;
        s.ampVolts = *a;
        return s;
    }
    return std::nullopt;
}

std::optional<int> parseChannels(std::string_view text)
{
    // Only these four spellings are accepted; "21" or "13" gives nothing.
    if (text == "123") return 3;
    if (text == "12") return 2;
    if (text == "1") return 1;
    if (text == "0") return 0;
    return std::nullopt;
}

// Fields not set here come from base, and the whole result is checked with isValid.
std::optional<DateTime> parseDate(std::string_view text, DateTime base)
{
    const auto f = parseTriple(text, '-');
    if (!f) return std::nullopt;
    base.year = (*f)[0];
    base.month = (*f)[1];
    base.day = (*f)[2];
    if (!isValid(base)) return std::nullopt;
    return base;
}

std::optional<DateTime> parseTime(std::string_view text, DateTime base)
{
    const auto f = parseTriple(text, ':');
    if (!f) return std::nullopt;
    base.hour = (*f)[0];
    base.minute = (*f)[1];
    base.second = (*f)[2];
    if (!isValid(base)) return std::nullopt;
    return base;
}

bool isFaultOption(std::string_view option)
{
    return option == "--noise-between" || option == "--noise-frame" || option == "--cut-frame" ||
           option == "--stall" || option == "--burst" || option == "--vanish" ||
           option == "--rate-change";
}

std::optional<std::string> addFault(Faults& faults, std::string_view option, std::string_view value)
{
    const auto parts = split(value, ':');
    const auto bad = [&](const char* form) {
        return std::string(option) + ": expected " + form + ", got '" + std::string(value) + "'";
    };
    // Parsed for every option but used only by those with a K field.
    const auto frame = parseFrameNumber(parts[0]);
    if (option == "--noise-between") {
        // The whole value is parsed rather than parts[0], so "5:3" is rejected.
        const auto n = parseFaultBytes(value);
        if (!n) return bad("a byte count up to 16777216");
        faults.noiseBetween = *n;
    } else if (option == "--noise-frame") {
        const auto n = parts.size() == 2 ? parseFaultBytes(parts[1]) : std::nullopt;
        if (!frame || !n) return bad("K:N");
        faults.noise.push_back({*frame, *n});
    } else if (option == "--cut-frame") {
        Faults::Cut cut;
        if (!frame || parts.size() > 2) return bad("K[:BYTES]");
        cut.frame = *frame;
        // With no second field cut.bytes keeps its default.
        if (parts.size() == 2 && !(cut.bytes = parseFaultBytes(parts[1]))) return bad("K[:BYTES]");
        for (const auto& c : faults.cuts)
            if (c.frame == cut.frame) return std::string(option) + ": frame given twice";
        faults.cuts.push_back(cut);
    } else if (option == "--stall") {
        Faults::Stall stall;
        if (!frame || parts.size() < 2 || parts.size() > 3) return bad("K:SECONDS[:BYTES]");
        const auto seconds = parseSeconds(parts[1]);
        // Without a third field the Stall's default byte position is used.
        const auto bytes = parts.size() == 3 ? parseFaultBytes(parts[2]) : stall.bytes;
        if (!seconds || !bytes) return bad("K:SECONDS[:BYTES]");
        stall = {*frame, *seconds, *bytes};
        for (const auto& s : faults.stalls)
            if (s.frame == stall.frame) return std::string(option) + ": frame given twice";
        faults.stalls.push_back(stall);
    } else if (option == "--burst") {
        const auto count =
            parts.size() == 3 ? parseCount<std::uint64_t>(parts[1], 1, 1u << 20) : std::nullopt;
        const auto pause = parts.size() == 3 ? parseSeconds(parts[2]) : std::nullopt;
        if (!frame || !count || !pause) return bad("K:COUNT:PAUSE_S");
        for (const auto& b : faults.bursts)
            if (*frame < b.frame + b.count && b.frame < *frame + *count)
                return std::string(option) + ": bursts overlap";
        faults.bursts.push_back({*frame, *count, *pause});
    } else if (option == "--vanish") {
        Faults::Vanish vanish;
        if (!frame || parts.size() > 2) return bad("K[:BYTES]");
        vanish.frame = *frame;
        if (parts.size() == 2 && !(vanish.bytes = parseFaultBytes(parts[1])))
            return bad("K[:BYTES]");
        // Only one vanish is allowed, whatever its frame.
        if (faults.vanish) return std::string(option) + ": given twice";
        faults.vanish = vanish;
    } else if (option == "--rate-change") {
        // The code is limited to 0..255 so the cast to uint8_t below keeps its value.
        const auto code = parts.size() == 2 ? parseCount<unsigned>(parts[1], 0, 255) : std::nullopt;
        if (!frame || !code) return bad("K:CODE with CODE 0..255");
        for (const auto& r : faults.rateChanges)
            if (r.frame == *frame) return std::string(option) + ": frame given twice";
        faults.rateChanges.push_back({*frame, static_cast<std::uint8_t>(*code)});
    } else {
        return "not a fault option: " + std::string(option);
    }
    return std::nullopt;
}

}  // namespace kalvex::sim
