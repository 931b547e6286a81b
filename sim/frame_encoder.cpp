#include "sim/frame_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

namespace kalvex::sim {

namespace {

using Clock = FrameSender::Clock;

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
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::optional<double> parseReal(std::string_view text)
{
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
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

std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::size_t kMaxFaultBytes = std::size_t{1} << 24;
constexpr double kMaxFaultSeconds = 1e6;

// No sign: from_chars would take "-1" for a signed type, and "+1" is no number.
template <typename T>
std::optional<T> parseCount(std::string_view text, T min, T max)
{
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
    return parseCount<std::uint64_t>(text, 1, ~std::uint64_t{0});
}

std::optional<std::size_t> parseFaultBytes(std::string_view text)
{
    return parseCount<std::size_t>(text, 0, kMaxFaultBytes);
}

std::size_t frameLength(const FrameConfig& c)
{
    return kFrameStartBytes + blockBytes(c.rateCode, c.channels);
}

std::size_t midBlock(const FrameConfig& c)
{
    return kFrameStartBytes + blockBytes(c.rateCode, c.channels) / 2;
}

// Bytes of frame `number` from its sync that go on the line.
std::size_t keptLength(const FrameConfig& c, std::uint64_t number)
{
    for (const auto& cut : c.faults.cuts)
        if (cut.frame == number) return cut.bytes.value_or(midBlock(c));
    return frameLength(c);
}

Clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Time the line takes to carry `bytes`.
Clock::duration lineTime(std::size_t bytes)
{
    return std::chrono::nanoseconds(
        std::llround(static_cast<double>(bytes) * 1e9 / kLineBytesPerSecond));
}

}  // namespace

int daysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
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
    return static_cast<std::uint16_t>(((year & 0x7F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

int samplesPerSecond(std::uint8_t rateCode)
{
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
    h[6] = static_cast<std::uint8_t>(word >> 8);
    h[7] = static_cast<std::uint8_t>(word & 0xFF);
    h[8] = static_cast<std::uint8_t>(t.hour);
    h[9] = static_cast<std::uint8_t>(t.minute);
    h[10] = static_cast<std::uint8_t>(t.second);
    return h;
}

void appendSample(std::vector<std::uint8_t>& out, std::uint32_t code)
{
    out.push_back(static_cast<std::uint8_t>(code & 0xFF));
    out.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((code >> 16) & 0xFF));
}

std::uint32_t voltsToCode(double volts)
{
    const double code = std::round((volts + kZeroVoltOffset) * kCodesPerVolt);
    if (!(code > 0)) return 0;  // also catches NaN
    if (code >= kCodeMax) return kCodeMax;
    return static_cast<std::uint32_t>(code);
}

std::optional<Waveform> parseSignal(std::string_view text)
{
    const auto parts = split(text, ':');
    Waveform s;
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
            const std::uint32_t code = ramp_;
            ramp_ = static_cast<std::uint32_t>((ramp_ + static_cast<std::uint64_t>(wave_.step)) &
                                               kCodeMax);
            return code;
        }
        case Waveform::Kind::Noise: {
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

bool isFaultOption(std::string_view option)
{
    return option == "--noise-between" || option == "--noise-frame" || option == "--cut-frame" ||
           option == "--stall" || option == "--burst" || option == "--vanish";
}

std::optional<std::string> addFault(Faults& faults, std::string_view option, std::string_view value)
{
    const auto parts = split(value, ':');
    const auto bad = [&](const char* form) {
        return std::string(option) + ": expected " + form + ", got '" + std::string(value) + "'";
    };
    const auto frame = parseFrameNumber(parts[0]);
    if (option == "--noise-between") {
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
        if (parts.size() == 2 && !(cut.bytes = parseFaultBytes(parts[1]))) return bad("K[:BYTES]");
        for (const auto& c : faults.cuts)
            if (c.frame == cut.frame) return std::string(option) + ": frame given twice";
        faults.cuts.push_back(cut);
    } else if (option == "--stall") {
        Faults::Stall stall;
        if (!frame || parts.size() < 2 || parts.size() > 3) return bad("K:SECONDS[:BYTES]");
        const auto seconds = parseSeconds(parts[1]);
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
        if (faults.vanish) return std::string(option) + ": given twice";
        faults.vanish = vanish;
    } else {
        return "not a fault option: " + std::string(option);
    }
    return std::nullopt;
}

std::optional<std::string> checkFaults(const FrameConfig& c)
{
    const std::size_t full = frameLength(c);
    const auto frameText = [](const char* option, std::uint64_t frame) {
        return std::string(option) + " " + std::to_string(frame) + ": ";
    };
    for (const auto& cut : c.faults.cuts) {
        const std::size_t kept = cut.bytes.value_or(midBlock(c));
        if (kept >= full)
            return frameText("--cut-frame", cut.frame) + "the frame has " + std::to_string(full) +
                   " bytes from its sync; BYTES must be fewer";
    }
    for (const auto& stall : c.faults.stalls) {
        const std::size_t kept = keptLength(c, stall.frame);
        if (stall.bytes > kept)
            return frameText("--stall", stall.frame) + "BYTES beyond the frame's " +
                   std::to_string(kept) + " bytes";
    }
    if (const auto& v = c.faults.vanish) {
        const std::size_t kept = keptLength(c, v->frame);
        if (v->bytes.value_or(midBlock(c)) > kept)
            return frameText("--vanish", v->frame) + "BYTES beyond the frame's " +
                   std::to_string(kept) + " bytes";
    }
    return std::nullopt;
}

FrameEncoder::FrameEncoder(const FrameConfig& config) : config_(config), clock_(config.start)
{
    const int rate = samplesPerSecond(config.rateCode);
    for (int c = 0; c < config.channels; ++c) {
        // Per-channel streams, so channel 1 is the same whichever set is selected.
        std::uint64_t mix = config.seed + 0x632BE59BD9B4E019ull * static_cast<std::uint64_t>(c + 1);
        sources_.emplace_back(config.signals[c], rate, splitmix64(mix));
    }
    // Its own stream, so adding noise leaves the signals as they were.
    std::uint64_t mix = config.seed ^ 0xD1B54A32D192ED03ull;
    noiseRng_ = splitmix64(mix);
}

void FrameEncoder::next(Frame& out)
{
    const Faults& faults = config_.faults;
    const std::uint64_t number = ++made_;
    std::size_t noise = faults.noiseBetween;
    for (const auto& n : faults.noise)
        if (n.frame == number) noise += n.bytes;
    const std::size_t block = blockBytes(config_.rateCode, config_.channels);

    auto& bytes = out.bytes;
    bytes.clear();
    bytes.reserve(noise + config_.junk + kFrameStartBytes + block);
    for (std::size_t i = 0; i < noise; i += 8) {
        const std::uint64_t r = splitmix64(noiseRng_);
        for (std::size_t b = 0; b < 8 && i + b < noise; ++b)
            bytes.push_back(static_cast<std::uint8_t>(r >> (8 * b)));
    }
    bytes.insert(bytes.end(), config_.junk, static_cast<std::uint8_t>('x'));
    out.syncAt = bytes.size();
    bytes.insert(bytes.end(), kSync.begin(), kSync.end());
    const auto header = encodeHeader(config_.rateCode, clock_);
    bytes.insert(bytes.end(), header.begin(), header.end());
    const int rate = samplesPerSecond(config_.rateCode);
    for (int i = 0; i < rate && !sources_.empty(); ++i)
        for (auto& s : sources_) appendSample(bytes, s.next());
    clock_ = nextSecond(clock_);
    // Cut after the samples are made, so the signals go on as if it were whole.
    bytes.resize(out.syncAt + std::min(keptLength(config_, number), bytes.size() - out.syncAt));

    out.number = number;
    out.paced = true;
    out.pauseBefore = 0;
    for (const auto& b : faults.bursts) {
        if (number - b.frame < b.count && number >= b.frame) out.paced = false;
        if (number == b.frame) out.pauseBefore = b.pauseSeconds;
    }
    out.holdAt.reset();
    out.holdSeconds = 0;
    for (const auto& s : faults.stalls) {
        if (s.frame != number) continue;
        out.holdAt = out.syncAt + s.bytes;
        out.holdSeconds = s.seconds;
    }
    out.vanishAt.reset();
    if (faults.vanish && faults.vanish->frame == number)
        out.vanishAt = out.syncAt + faults.vanish->bytes.value_or(midBlock(config_));
}

std::vector<std::uint8_t> FrameEncoder::next()
{
    Frame frame;
    next(frame);
    return std::move(frame.bytes);
}

Clock::time_point FrameSender::plannedStart(Clock::time_point now) const
{
    const auto due = paced() ? std::max(nextStart_, now) : now;
    return std::max(due, now + toDuration(frame_.pauseBefore));
}

void FrameSender::begin(Clock::time_point now)
{
    loaded_ = true;
    running_ = false;
    held_ = false;
    holdUntil_.reset();
    off_ = 0;
    start_ = plannedStart(now);
}

void FrameSender::restart(Clock::time_point now)
{
    nextStart_ = now;
    if (loaded_ && off_ == 0) begin(now);
}

FrameSender::Step FrameSender::next(Clock::time_point now)
{
    const auto wait = [](Clock::time_point until) {
        Step s;
        s.kind = Step::Kind::Wait;
        s.until = until;
        return s;
    };
    if (!loaded_) return {};
    if (!running_) {
        if (now < start_) return wait(start_);
        running_ = true;
        frameStart_ = now;
        nextStart_ = now + std::chrono::seconds(1);
    }
    if (frame_.holdAt && !held_ && off_ == *frame_.holdAt) {
        if (!holdUntil_) holdUntil_ = now + toDuration(frame_.holdSeconds);
        if (now < *holdUntil_) return wait(*holdUntil_);
        held_ = true;
        // The rest at line speed from here; the frames after move on by as much.
        frameStart_ = now - lineTime(off_);
        nextStart_ = frameStart_ + std::chrono::seconds(1);
    }
    if (frame_.vanishAt && off_ == *frame_.vanishAt) return {Step::Kind::Vanish};
    const std::size_t size = frame_.bytes.size();
    if (off_ >= size) {
        loaded_ = false;
        return {Step::Kind::Done};
    }
    std::size_t limit = size;
    if (frame_.holdAt && !held_ && *frame_.holdAt > off_) limit = std::min(limit, *frame_.holdAt);
    if (frame_.vanishAt) limit = std::min(limit, *frame_.vanishAt);
    const std::size_t len = std::min(limit - off_, paced() ? kPacedChunk : kFastChunk);
    if (paced()) {
        const auto due = frameStart_ + lineTime(off_ + len);
        if (now < due) return wait(due);
    }
    Step s;
    s.kind = Step::Kind::Write;
    s.offset = off_;
    s.length = len;
    return s;
}

}  // namespace kalvex::sim
