/*
 * Schedules one loaded Frame at a time. The caller fills frame(), calls begin, then calls
 * next(now) repeatedly: it writes each Write step's bytes and reports them with wrote, sleeps
 * until a Wait step's time, and stops on Vanish or Done. Paced frames start one second after the
 * previous frame's first byte, and pauseBefore can delay that. Paced chunks go no sooner than the
 * line rate allows.
 */
#include "sim/frame_sender.h"

#include <algorithm>
#include <cmath>

namespace kalvex::sim {

namespace {

using Clock = FrameSender::Clock;

Clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Time the line takes to carry `bytes`.
Clock::duration lineTime(std::size_t bytes)
{
    // Example: 64 bytes take 64 × 1e9 / 11520 ≈ 5555556 ns.
    return std::chrono::nanoseconds(
        std::llround(static_cast<double>(bytes) * 1e9 / kLineBytesPerSecond));
}

}  // namespace

Clock::time_point FrameSender::plannedStart(Clock::time_point now) const
{
    // Example: with the next start due in 0.3 s and a 2 s pauseBefore, the frame starts in 2 s.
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
    // A frame with nothing on the line yet is rescheduled from now; one already started keeps
    // going.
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
    // At holdAt, waits holdSeconds once. It then rebases frameStart_ so the rest is paced as if
    // the bytes already sent had ended now.
    if (frame_.holdAt && !held_ && off_ == *frame_.holdAt) {
        if (!holdUntil_) holdUntil_ = now + toDuration(frame_.holdSeconds);
        if (now < *holdUntil_) return wait(*holdUntil_);
        held_ = true;
        // The rest at line speed from here; the frames after move on by as much.
        frameStart_ = now - lineTime(off_);
        nextStart_ = frameStart_ + std::chrono::seconds(1);
    }
    // Returned on every call while at this offset, and the limit below stops writes there, so such
    // a frame never reaches Done.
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
        // A chunk goes once the line could have carried every byte up to its end.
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
