// Frame encoder for the digitizer simulator. Plain C++, no I/O, so the byte
// layout can be tested without a pty.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

    std::size_t noiseBetween = 0;  // random bytes before every frame
    std::vector<Noise> noise;
    std::vector<Cut> cuts;
    std::vector<Stall> stalls;
    std::vector<Burst> bursts;
    std::optional<Vanish> vanish;
};

// Fault options as kalvex_sim takes them ("--cut-frame" and "3:500", ...).
bool isFaultOption(std::string_view option);
// Adds one option's fault; the error text if the value is malformed.
std::optional<std::string> addFault(Faults& faults, std::string_view option,
                                    std::string_view value);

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
};

// Faults that cannot apply to frames of this rate and channel set, or that
// contradict each other; the error text, if any.
std::optional<std::string> checkFaults(const FrameConfig& config);

// One frame as it goes on the line, with the faults that shape its sending.
// Offsets index `bytes`.
struct Frame {
    std::uint64_t number = 0;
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
    FrameConfig config_;
    DateTime clock_;
    std::vector<SignalSource> sources_;
    std::uint64_t made_ = 0;
    std::uint64_t noiseRng_;
};

// When each byte of a frame may go: one frame a second, each chunk once the
// line could have carried it (unless fast or in a burst), and the faults'
// pauses. Plain time arithmetic on the times it is given, so it is tested
// without a clock.
class FrameSender {
public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        enum class Kind { Write, Wait, Vanish, Done };
        Kind kind = Kind::Done;
        std::size_t offset = 0;  // Write: bytes [offset, offset + length)
        std::size_t length = 0;
        Clock::time_point until{};  // Wait
    };

    explicit FrameSender(bool fast) : fast_(fast) {}

    // The frame to fill with FrameEncoder::next before begin().
    Frame& frame() { return frame_; }
    const Frame& frame() const { return frame_; }
    void begin(Clock::time_point now);
    // A new session: the schedule starts again from now.
    void restart(Clock::time_point now);
    void clear() { loaded_ = false; }
    bool loaded() const { return loaded_; }
    // Some of the frame is on the line already.
    bool started() const { return loaded_ && off_ > 0; }

    Step next(Clock::time_point now);
    void wrote(std::size_t n) { off_ += n; }
    std::size_t offset() const { return off_; }

private:
    Clock::time_point plannedStart(Clock::time_point now) const;
    bool paced() const { return !fast_ && frame_.paced; }

    bool fast_;
    Frame frame_;
    bool loaded_ = false;
    bool running_ = false;  // the frame's first byte is due or gone
    bool held_ = false;
    std::optional<Clock::time_point> holdUntil_;
    std::size_t off_ = 0;
    Clock::time_point start_{};
    Clock::time_point frameStart_{};
    Clock::time_point nextStart_{};
};

}  // namespace kalvex::sim
