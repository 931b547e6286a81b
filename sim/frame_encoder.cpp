/*
 * Builds the simulated digitizer's bytes one frame per second: optional random noise and 'x'
 * filler, the sync, a header with rate code and date-time, then one second of 24-bit samples
 * interleaved by channel. Samples come from one SignalSource per channel, or from a recording when
 * replay is set. FrameEncoder carries the clock, the frame count and the noise generator from call
 * to call. Faults are applied by frame number: rate changes alter the block size, cuts shorten the
 * bytes, and bursts, stalls and vanishes are left as marks on the Frame for a sender to act on.
 */
#include "sim/frame_encoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "sim/replay.h"

namespace kalvex::sim {

namespace {

// Advances `state` by a fixed step and mixes it into a 64-bit value, so each stream repeats
// exactly from its seed.
std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::size_t frameLength(const FrameConfig& c, std::uint64_t number)
{
    // At rate code 20 and three channels: 18 + 100 × 3 × 3 = 918 bytes from the sync.
    return kFrameStartBytes + blockBytes(rateCodeOf(c, number), c.channels);
}

std::size_t midBlock(const FrameConfig& c, std::uint64_t number)
{
    // Default offset for cuts and vanishes without a byte count: 18 + 450 = 468 in the example
    // above.
    return kFrameStartBytes + blockBytes(rateCodeOf(c, number), c.channels) / 2;
}

// Bytes of frame `number` from its sync that go on the line.
std::size_t keptLength(const FrameConfig& c, std::uint64_t number)
{
    // The first cut listed for the frame decides; a frame with no cut keeps all of it.
    for (const auto& cut : c.faults.cuts)
        if (cut.frame == number) return cut.bytes.value_or(midBlock(c, number));
    return frameLength(c, number);
}

}  // namespace

int daysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // An out-of-range month gives 0 days, so isValid refuses every day in it.
    if (month < 1 || month > 12) return 0;
    if (month == 2) {
        // Year 0 is 2000, a leap year by the 400 rule; year 100 is 2100, which is not.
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
    // Carries one field at a time: 26-12-31 23:59:59 becomes 27-01-01 00:00:00.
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
    // Year in the top seven bits, month in the next four, day in the low five: 26-12-15 packs to
    // 13312 + 384 + 15 = 13711. The masks drop any higher bits.
    return static_cast<std::uint16_t>(((year & 0x7F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

int samplesPerSecond(std::uint8_t rateCode)
{
    // Code 0 is one sample a second; any other code gives five times that code, so 20 gives 100.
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
    // Low byte first; any bits above bit 23 are dropped.
    out.push_back(static_cast<std::uint8_t>(code & 0xFF));
    out.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((code >> 16) & 0xFF));
}

std::uint32_t voltsToCode(double volts)
{
    // Example: 0 V gives 10 × 838860 = 8388600, −10 V gives 0. Results outside 0..kCodeMax are
    // clamped.
    const double code = std::round((volts + kZeroVoltOffset) * kCodesPerVolt);
    if (!(code > 0)) return 0;  // also catches NaN
    if (code >= kCodeMax) return kCodeMax;
    return static_cast<std::uint32_t>(code);
}

SignalSource::SignalSource(const Waveform& wave, int rate, std::uint64_t seed)
    : wave_(wave), rate_(rate), rng_(seed)
{
}

void SignalSource::setRate(int rate)
{
    // Keeps the whole seconds elapsed and counts on at the new rate: at 100 a second, 300 samples
    // are 3 s, so switching to 50 makes it 150. Any part second is dropped.
    n_ = n_ / static_cast<std::uint64_t>(rate_) * static_cast<std::uint64_t>(rate);
    rate_ = rate;
}

std::uint32_t SignalSource::next()
{
    const std::uint64_t n = n_++;
    switch (wave_.kind) {
        case Waveform::Kind::Const:
            return wave_.code;
        case Waveform::Kind::Ramp: {
            const std::uint32_t code = ramp_;
            // Wraps within 24 bits; a negative step, cast to unsigned, counts down through the
            // wrap, so −1 from 0 gives kCodeMax.
            ramp_ = static_cast<std::uint32_t>((ramp_ + static_cast<std::uint64_t>(wave_.step)) &
                                               kCodeMax);
            return code;
        }
        case Waveform::Kind::Noise: {
            // The top 53 bits give u in [0, 1), so the voltage lies in [−amp, amp).
            const double u = static_cast<double>(splitmix64(rng_) >> 11) * 0x1.0p-53;
            return voltsToCode(wave_.ampVolts * (2.0 * u - 1.0));
        }
        case Waveform::Kind::Sine:
            break;
    }
    // Whole seconds and the fraction kept apart so the phase stays exact over long runs.
    const double cycles = std::fmod(wave_.freqHz * static_cast<double>(n / rate_), 1.0) +
                          wave_.freqHz * static_cast<double>(n % rate_) / rate_;
    // Example: rate 100, sample 250, 3 Hz: fmod(6, 1) = 0 plus 3 × 50 / 100 gives 1.5 cycles.
    const double v = wave_.offsetVolts + wave_.ampVolts * std::sin(2.0 * std::numbers::pi * cycles);
    return voltsToCode(v);
}

std::uint8_t rateCodeOf(const FrameConfig& c, std::uint64_t number)
{
    std::uint64_t from = 0;
    std::uint8_t code = c.rateCode;
    for (const auto& change : c.faults.rateChanges) {
        // The latest change at or before the frame wins; among changes naming the same frame, the
        // first listed wins, since a later one must be strictly greater.
        if (change.frame <= number && change.frame > from) {
            from = change.frame;
            code = change.rateCode;
        }
    }
    return code;
}

std::optional<std::string> checkFaults(const FrameConfig& c)
{
    const auto frameText = [](const char* option, std::uint64_t frame) {
        return std::string(option) + " " + std::to_string(frame) + ": ";
    };
    for (const auto& cut : c.faults.cuts) {
        const std::size_t full = frameLength(c, cut.frame);
        const std::size_t kept = cut.bytes.value_or(midBlock(c, cut.frame));
        // A cut must keep fewer bytes than the whole frame.
        if (kept >= full)
            return frameText("--cut-frame", cut.frame) + "the frame has " + std::to_string(full) +
                   " bytes from its sync; BYTES must be fewer";
    }
    for (const auto& stall : c.faults.stalls) {
        // Stalls and the vanish are checked against what a cut leaves: their offset may equal the
        // kept length but not pass it.
        const std::size_t kept = keptLength(c, stall.frame);
        if (stall.bytes > kept)
            return frameText("--stall", stall.frame) + "BYTES beyond the frame's " +
                   std::to_string(kept) + " bytes";
    }
    if (const auto& v = c.faults.vanish) {
        const std::size_t kept = keptLength(c, v->frame);
        if (v->bytes.value_or(midBlock(c, v->frame)) > kept)
            return frameText("--vanish", v->frame) + "BYTES beyond the frame's " +
                   std::to_string(kept) + " bytes";
    }
    return std::nullopt;
}

FrameEncoder::FrameEncoder(const FrameConfig& config)
    : config_(config), clock_(config.start), rate_(samplesPerSecond(config.rateCode))
{
    for (int c = 0; c < config.channels; ++c) {
        // Per-channel streams, so channel 1 is the same whichever set is selected.
        std::uint64_t mix = config.seed + 0x632BE59BD9B4E019ull * static_cast<std::uint64_t>(c + 1);
        sources_.emplace_back(config.signals[c], rate_, splitmix64(mix));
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
    // Every noise entry naming this frame adds to the noise sent before every frame.
    for (const auto& n : faults.noise)
        if (n.frame == number) noise += n.bytes;
    const std::uint8_t rateCode = rateCodeOf(config_, number);
    // A rate change resizes the block and moves every source to the new rate at this whole second.
    if (samplesPerSecond(rateCode) != rate_) {
        rate_ = samplesPerSecond(rateCode);
        for (auto& s : sources_) s.setRate(rate_);
    }
    const std::size_t block = blockBytes(rateCode, config_.channels);

    auto& bytes = out.bytes;
    bytes.clear();
    bytes.reserve(noise + config_.junk + kFrameStartBytes + block);
    // Each 64-bit draw gives eight bytes, low byte first; the last draw is cut short to the count.
    for (std::size_t i = 0; i < noise; i += 8) {
        const std::uint64_t r = splitmix64(noiseRng_);
        for (std::size_t b = 0; b < 8 && i + b < noise; ++b)
            bytes.push_back(static_cast<std::uint8_t>(r >> (8 * b)));
    }
    bytes.insert(bytes.end(), config_.junk, static_cast<std::uint8_t>('x'));
    out.syncAt = bytes.size();
    bytes.insert(bytes.end(), kSync.begin(), kSync.end());
    if (config_.replay) {
        appendRecorded(bytes, number);
    } else {
        const auto header = encodeHeader(rateCode, clock_);
        bytes.insert(bytes.end(), header.begin(), header.end());
        for (int i = 0; i < rate_ && !sources_.empty(); ++i)
            for (auto& s : sources_) appendSample(bytes, s.next());
        clock_ = nextSecond(clock_);
    }
    // Cut after the samples are made, so the signals go on as if it were whole.
    bytes.resize(out.syncAt + std::min(keptLength(config_, number), bytes.size() - out.syncAt));

    out.number = number;
    out.rateCode = rateCode;
    out.paced = true;
    out.pauseBefore = 0;
    for (const auto& b : faults.bursts) {
        // A burst unpaces frames b.frame through b.frame + count − 1. Its pause goes before its
        // first frame, from the last burst listed if several start there.
        if (number - b.frame < b.count && number >= b.frame) out.paced = false;
        if (number == b.frame) out.pauseBefore = b.pauseSeconds;
    }
    out.holdAt.reset();
    out.holdSeconds = 0;
    // If several stalls name this frame, the last one listed sets the hold, measured from the
    // sync.
    for (const auto& s : faults.stalls) {
        if (s.frame != number) continue;
        out.holdAt = out.syncAt + s.bytes;
        out.holdSeconds = s.seconds;
    }
    out.vanishAt.reset();
    // The vanish offset defaults to the middle of the block, as checkFaults assumed.
    if (faults.vanish && faults.vanish->frame == number)
        out.vanishAt = out.syncAt + faults.vanish->bytes.value_or(midBlock(config_, number));
}

void FrameEncoder::appendRecorded(std::vector<std::uint8_t>& bytes, std::uint64_t number)
{
    Recording& r = *config_.replay;
    // Past its end a recording's last second is sent again; the runners stop
    // before that.
    const Recording::Second second = r.second(std::min<std::uint64_t>(number - 1, r.seconds - 1));
    // The header carries the recording's own time, and clock_ follows it instead of counting.
    clock_ = second.time;
    const auto header = encodeHeader(r.rateCode, clock_);
    bytes.insert(bytes.end(), header.begin(), header.end());
    const auto perChannel = static_cast<std::size_t>(rate_);
    // Codes are stored channel by channel for the second but sent sample by sample across the
    // channels, rate_ of them per channel.
    for (std::size_t i = 0; i < perChannel; ++i)
        for (std::size_t c = 0; c < static_cast<std::size_t>(r.channels); ++c)
            appendSample(bytes, second.codes[c * perChannel + i]);
}

std::vector<std::uint8_t> FrameEncoder::next()
{
    Frame frame;
    next(frame);
    return std::move(frame.bytes);
}

}  // namespace kalvex::sim
