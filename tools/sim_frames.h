// Frame encoder for the digitizer simulator. Plain C++, no I/O, so the byte
// layout can be tested without a pty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kalvex::sim {

inline constexpr std::array<std::uint8_t, 3> kSync{0x48, 0x44, 0x41};  // "HDA"
inline constexpr std::size_t kHeaderBytes = 15;
inline constexpr std::size_t kSampleBytes = 3;
inline constexpr std::uint32_t kCodeMax = 0xFFFFFF;
inline constexpr double kCodesPerVolt = 838860.0;
inline constexpr double kZeroVoltOffset = 10.0;
inline constexpr std::uint8_t kRequestByte = 0x3E;  // '>'

// Two-digit year as carried on the wire (0..127); the century is implied 2000.
struct DateTime {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

int daysInMonth(int year, int month);
bool isValid(const DateTime& t);
// Year wraps 127 -> 0, because that is all the 7-bit field can hold.
DateTime nextSecond(DateTime t);

std::uint16_t packDateWord(int year, int month, int day);
int samplesPerSecond(std::uint8_t rateCode);
std::size_t blockBytes(std::uint8_t rateCode, int channels);
std::array<std::uint8_t, kHeaderBytes> encodeHeader(std::uint8_t rateCode, const DateTime& t);
void appendSample(std::vector<std::uint8_t>& out, std::uint32_t code);
std::uint32_t voltsToCode(double volts);

struct Waveform {
    enum class Kind { Sine, Const, Ramp, Noise };
    Kind kind = Kind::Sine;
    double freqHz = 0;
    double ampVolts = 0;
    double offsetVolts = 0;
    std::uint32_t code = 0;  // Const
    std::int64_t step = 0;   // Ramp
};

// "sine:F:A[:O]", "const:CODE", "ramp:STEP", "noise:A".
std::optional<Waveform> parseSignal(std::string_view text);
// "123" -> 3, "12" -> 2, "1" -> 1, "0" -> 0 (header-only frames).
std::optional<int> parseChannels(std::string_view text);
std::optional<DateTime> parseDate(std::string_view yyMmDd, DateTime base);
std::optional<DateTime> parseTime(std::string_view hhMmSs, DateTime base);

class SignalSource {
public:
    SignalSource(const Waveform& wave, int rate, std::uint64_t seed);
    std::uint32_t next();

private:
    Waveform wave_;
    int rate_;
    std::uint64_t n_ = 0;
    std::uint64_t rng_;
    std::uint32_t ramp_ = 0;
};

struct FrameConfig {
    std::uint8_t rateCode = 20;
    int channels = 3;
    DateTime start{26, 12, 15, 12, 0, 0};
    std::array<Waveform, 3> signals{{
        {Waveform::Kind::Sine, 1.0, 5.0, 0.0, 0, 0},
        {Waveform::Kind::Sine, 3.0, 3.0, 0.0, 0, 0},
        {Waveform::Kind::Sine, 7.0, 1.0, 0.0, 0, 0},
    }};
    std::uint64_t seed = 1;
    std::size_t junk = 0;
};

class FrameEncoder {
public:
    explicit FrameEncoder(const FrameConfig& config);
    // Filler, sync, header and one second of samples; advances clock and signals.
    std::vector<std::uint8_t> next();
    const DateTime& clock() const { return clock_; }

private:
    FrameConfig config_;
    DateTime clock_;
    std::vector<SignalSource> sources_;
};

}  // namespace kalvex::sim
