/*
 * Builds the byte stream of a simulated digitizer. Each frame is optional 'x' filler, three sync
 * bytes, a 15-byte header holding the rate code, the packed date word and the time, and then one
 * second of 3-byte samples. FrameEncoder owns the running clock and one SignalSource per channel.
 * Each call to next() stamps the header, pulls samples from the sources in channel order and then
 * advances the clock one second. The parsers turn text into waveforms, channel counts and dates,
 * returning nullopt on any malformed or out-of-range field.
 */
#include "tools/sim_frames.h"

#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

namespace kalvex::sim {

namespace {

// Always returns at least one part: empty text gives one empty part, and "a::b" gives a, an empty
// part, and b.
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

// The whole text must be consumed. from_chars takes no spaces or '+', and it reports overflow as
// an error, so each of these gives nullopt.
template <typename T>
std::optional<T> parseWhole(std::string_view text, int base = 10)
{
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::optional<double> parseReal(std::string_view text)
{
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // isfinite rejects the "inf" and "nan" spellings that from_chars accepts.
    if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Decimal, or hex with 0x, since codes are often easier to read in hex.
std::optional<std::uint32_t> parseCode(std::string_view text)
{
    std::optional<std::uint32_t> v;
    if (text.starts_with("0x") || text.starts_with("0X"))
        v = parseWhole<std::uint32_t>(text.substr(2), 16);
    else
        v = parseWhole<std::uint32_t>(text);
    // Codes are 24-bit: 0xFFFFFF passes and 0x1000000 is refused. A bare "0x" leaves empty text,
    // which fails.
    if (!v || *v > kCodeMax) return std::nullopt;
    return v;
}

std::optional<std::array<int, 3>> parseTriple(std::string_view text, char sep)
{
    const auto parts = split(text, sep);
    // Ranges are checked later by isValid, so each field here is only capped at three digits.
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

std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

int daysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    // The year is offset by 2000, so year 0 is a leap year and year 100 is not. Months outside
    // 1..12 give 0, so any day then fails isValid.
    if (month == 2) {
        const int y = 2000 + year;
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return leap ? 29 : 28;
    }
    return kDays[month - 1];
}

bool isValid(const DateTime& t)
{
    return t.year >= 0 && t.year <= 127 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= daysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

DateTime nextSecond(DateTime t)
{
    // Each field carries into the next only when it overflows, e.g. 26-12-31 23:59:59 becomes
    // 27-01-01 00:00:00.
    if (++t.second < 60) return t;
    t.second = 0;
    if (++t.minute < 60) return t;
    t.minute = 0;
    if (++t.hour < 24) return t;
    t.hour = 0;
    if (++t.day <= daysInMonth(t.year, t.month)) return t;
    t.day = 1;
    if (++t.month <= 12) return t;
    t.month = 1;
    t.year = (t.year + 1) % 128;
    return t;
}

std::uint16_t packDateWord(int year, int month, int day)
{
    // The year goes in bits 15..9, the month in 8..5 and the day in 4..0, so 15-03-15 gives
    // 0x1E6F. Masking truncates out-of-range values.
    return static_cast<std::uint16_t>(((year & 0x7F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

int samplesPerSecond(std::uint8_t rateCode)
{
    // Never returns 0, which next() relies on because it divides by the rate. Code 255 gives 1275.
    return rateCode == 0 ? 1 : 5 * rateCode;
}

std::size_t blockBytes(std::uint8_t rateCode, int channels)
{
    return static_cast<std::size_t>(samplesPerSecond(rateCode)) * channels * kSampleBytes;
}

std::array<std::uint8_t, kHeaderBytes> encodeHeader(std::uint8_t rateCode, const DateTime& t)
{
    std::array<std::uint8_t, kHeaderBytes>
        h{};  // unused bytes stay zero so they never read as sync
    const auto word = packDateWord(t.year, t.month, t.day);
    h[5] = rateCode;
    // The date word goes high byte first.
    h[6] = static_cast<std::uint8_t>(word >> 8);
    h[7] = static_cast<std::uint8_t>(word & 0xFF);
    h[8] = static_cast<std::uint8_t>(t.hour);
    h[9] = static_cast<std::uint8_t>(t.minute);
    h[10] = static_cast<std::uint8_t>(t.second);
    return h;
}

void appendSample(std::vector<std::uint8_t>& out, std::uint32_t code)
{
    // Little-endian, with bits above 23 dropped.
    out.push_back(static_cast<std::uint8_t>(code & 0xFF));
    out.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((code >> 16) & 0xFF));
}

std::uint32_t voltsToCode(double volts)
{
    // 0 V maps to 8388600. Anything at or below -10 V clamps to 0, and anything just above +10 V
    // clamps to kCodeMax.
    const double code = std::round((volts + kZeroVoltOffset) * kCodesPerVolt);
    if (!(code > 0)) return 0;  // also catches NaN
    if (code >= kCodeMax) return kCodeMax;
    return static_cast<std::uint32_t>(code);
}

std::optional<Waveform> parseSignal(std::string_view text)
{
    const auto parts = split(text, ':');
    Waveform s;
    // split never returns an empty vector, so parts[0] always exists.
    const auto kind = parts[0];
    if (kind == "sine") {
        if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
        const auto f = parseReal(parts[1]);
        const auto a = parseReal(parts[2]);
        const auto o = parts.size() == 4 ? parseReal(parts[3]) : std::optional<double>(0.0);
        if (!f || !a || !o) return std::nullopt;
        s.kind = Waveform::Kind::Sine;
        s.freqHz = *f;
        s.ampVolts = *a;
        s.offsetVolts = *o;
        return s;
    }
    if (parts.size() != 2) return std::nullopt;
    if (kind == "const") {
        const auto c = parseCode(parts[1]);
        if (!c) return std::nullopt;
        s.kind = Waveform::Kind::Const;
        s.code = *c;
        return s;
    }
    if (kind == "ramp") {
        // The step may be negative, since next() wraps the sum to 24 bits.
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
    if (text == "123") return 3;
    if (text == "12") return 2;
    if (text == "1") return 1;
    if (text == "0") return 0;
    return std::nullopt;
}

std::optional<DateTime> parseDate(std::string_view text, DateTime base)
{
    const auto f = parseTriple(text, '-');
    if (!f) return std::nullopt;
    // Only the date fields of base are replaced and the whole value is then validated, so
    // "26-02-29" fails.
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

SignalSource::SignalSource(const Waveform& wave, int rate, std::uint64_t seed)
    : wave_(wave), rate_(rate), rng_(seed)
{
}

std::uint32_t SignalSource::next()
{
    const std::uint64_t n = n_++;
    switch (wave_.kind) {
        case Waveform::Kind::Const:
            return wave_.code;
        case Waveform::Kind::Ramp: {
            // Returns the current value before stepping. A step of -1 from 0 gives 0xFFFFFF.
            const std::uint32_t code = ramp_;
            ramp_ = static_cast<std::uint32_t>((ramp_ + static_cast<std::uint64_t>(wave_.step)) &
                                               kCodeMax);
            return code;
        }
        case Waveform::Kind::Noise: {
            // The top 53 bits scaled by 2^-53 give u in [0,1), so the voltage falls in [-A, A).
            const double u = static_cast<double>(splitmix64(rng_) >> 11) * 0x1.0p-53;
            return voltsToCode(wave_.ampVolts * (2.0 * u - 1.0));
        }
        case Waveform::Kind::Sine:
            break;
    }
    // Whole seconds and the fraction kept apart so the phase stays exact over long runs.
    const double cycles = std::fmod(wave_.freqHz * static_cast<double>(n / rate_), 1.0) +
                          wave_.freqHz * static_cast<double>(n % rate_) / rate_;
    const double v = wave_.offsetVolts + wave_.ampVolts * std::sin(2.0 * std::numbers::pi * cycles);
    return voltsToCode(v);
}

FrameEncoder::FrameEncoder(const FrameConfig& config) : config_(config), clock_(config.start)
{
    const int rate = samplesPerSecond(config.rateCode);
    // With zero channels, sources_ stays empty.
    for (int c = 0; c < config.channels; ++c) {
        // Per-channel streams, so channel 1 is the same whichever set is selected.
        std::uint64_t mix = config.seed + 0x632BE59BD9B4E019ull * static_cast<std::uint64_t>(c + 1);
        sources_.emplace_back(config.signals[c], rate, splitmix64(mix));
    }
}

std::vector<std::uint8_t> FrameEncoder::next()
{
    std::vector<std::uint8_t> out;
    const std::size_t block = blockBytes(config_.rateCode, config_.channels);
    // With no filler, rate code 20 and three channels, a frame is 3 + 15 + 900 = 918 bytes.
    out.reserve(config_.junk + kSync.size() + kHeaderBytes + block);
    out.insert(out.end(), config_.junk, static_cast<std::uint8_t>('x'));
    out.insert(out.end(), kSync.begin(), kSync.end());
    const auto header = encodeHeader(config_.rateCode, clock_);
    out.insert(out.end(), header.begin(), header.end());
    const int rate = samplesPerSecond(config_.rateCode);
    // Samples are interleaved one per source per row, rate rows in all. With no sources, only the
    // header is sent.
    for (int i = 0; i < rate && !sources_.empty(); ++i)
        for (auto& s : sources_) appendSample(out, s.next());
    // The clock advances after the header is built, so the first frame carries config.start.
    clock_ = nextSecond(clock_);
    return out;
}

}  // namespace kalvex::sim
