// When the simulator's bytes may go on the line. Plain time arithmetic, no
// I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "sim/frame_encoder.h"

namespace kalvex::sim {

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
