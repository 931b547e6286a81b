// The digitizer's frames as the simulator lays them out, faults included.
// Plain C++, no I/O, so the byte layout can be tested without a pty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::sim {

inline constexpr std::array<std::uint8_t, 3> kSync{0x48, 0x44, 0x41};  // "HDA"
inline constexpr std::size_t kHeaderBytes = 15;
inline constexpr std::size_t kSampleBytes = 3;
inline constexpr std::uint32_t kCodeMax = 0xFFFFFF;
inline constexpr double kCodesPerVolt = 838860.0;
inline constexpr double kZeroVoltOffset = 10.0;
inline constexpr std::uint8_t kRequestByte = 0x3E;  // '>'
inline constexpr std::size_t kFrameStartBytes = kSync.size() + kHeaderBytes;
inline constexpr double kLineBytesPerSecond = 11520.0;  // 115200 baud, 10 bits a byte
inline constexpr std::size_t kPacedChunk = 64;
inline constexpr std::size_t kFastChunk =
    4096;  // one pipe page, so a write after POLLOUT never blocks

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

class SignalSource {
public:
    SignalSource(const Waveform& wave, int rate, std::uint64_t seed);
    std::uint32_t next();
    // From the next whole second on, `rate` samples a second; the signal goes
    // on in time. Only between seconds, as the frames are made.
    void setRate(int rate);

private:
    Waveform wave_;
    int rate_;
    std::uint64_t n_ = 0;
    std::uint64_t rng_;
    std::uint32_t ramp_ = 0;
};

// Line faults on demand. Frames are numbered from 1 in the order they are
// made; byte counts within a frame start at its sync, so kFrameStartBytes is
// the first block byte. An unset count means the middle of the block.
struct Faults {
    struct Noise {
        std::uint64_t frame = 0;
        std::size_t bytes = 0;
    };
    struct Cut {
        std::uint64_t frame = 0;
        std::optional<std::size_t> bytes;  // kept
    };
    struct Stall {
        std::uint64_t frame = 0;
        double seconds = 0;
        std::size_t bytes = 17;  // one short of what the monitor's sync search waits for
    };
    struct Burst {
        std::uint64_t frame = 0;
        std::uint64_t count = 0;
        double pauseSeconds = 0;
    };
    struct Vanish {
        std::uint64_t frame = 0;
        std::optional<std::size_t> bytes;
    };
    struct RateChange {
        std::uint64_t frame = 0;  // this frame and those after it
        std::uint8_t rateCode = 0;
    };

    std::size_t noiseBetween = 0;  // random bytes before every frame
    std::vector<Noise> noise;
    std::vector<Cut> cuts;
    std::vector<Stall> stalls;
    std::vector<Burst> bursts;
    std::optional<Vanish> vanish;
    std::vector<RateChange> rateChanges;
};

class Recording;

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
    Faults faults;
    // Frames of recorded samples and times instead of the signals; rateCode,
    // channels and start are the recording's. Read as the frames are made.
    std::shared_ptr<Recording> replay;
};

// The rate code of frame `number`: the last --rate-change at or before it,
// else the configured one.
std::uint8_t rateCodeOf(const FrameConfig& config, std::uint64_t number);

// Faults that cannot apply to frames of their rate and channel set, or that
// contradict each other; the error text, if any.
std::optional<std::string> checkFaults(const FrameConfig& config);

// One frame as it goes on the line, with the faults that shape its sending.
// Offsets index `bytes`.
struct Frame {
    std::uint64_t number = 0;
    std::uint8_t rateCode = 0;        // in its header, and the length of its block
    std::vector<std::uint8_t> bytes;  // noise, filler, sync, header, block (cut short if cut)
    std::size_t syncAt = 0;
    bool paced = true;       // false inside a burst
    double pauseBefore = 0;  // seconds of silence after the previous frame
    std::optional<std::size_t> holdAt;
    double holdSeconds = 0;
    std::optional<std::size_t> vanishAt;
};

class FrameEncoder {
public:
    explicit FrameEncoder(const FrameConfig& config);
    // Noise, filler, sync, header and one second of samples; advances clock
    // and signals. Reuses `out`'s storage, so a long run allocates nothing.
    void next(Frame& out);
    std::vector<std::uint8_t> next();
    const DateTime& clock() const { return clock_; }

private:
    void appendRecorded(std::vector<std::uint8_t>& bytes, std::uint64_t number);

    FrameConfig config_;
    DateTime clock_;
    std::vector<SignalSource> sources_;
    int rate_;  // the sources' samples a second
    std::uint64_t made_ = 0;
    std::uint64_t noiseRng_;
};

}  // namespace kalvex::sim
