#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalvex::record {

// A line that stops sending (power lost behind a live USB adapter, a replay
// that ended) leaves the port open and quiet: nothing else would say so.
// Told after the limit, again at doubling intervals up to one an hour, and
// when frames come back.
class SilenceWatch {
public:
    SilenceWatch(std::int64_t limitMicros, std::string device)
        : limit_(limitMicros), device_(std::move(device))
    {
    }

    // The port opened: frames are due from now.
    void opened(std::int64_t now)
    {
        last_ = now;
        toldAfter_ = 0;
        sinceOpened_ = true;
    }
    // A frame was recorded; what to say when it ends a silence told.
    std::optional<std::string> frame(std::int64_t now);
    // The line is gone: its loss is told on its own, and frames are due
    // only once it reads again.
    void idle() { last_.reset(); }
    // What to say now, if anything.
    std::optional<std::string> check(std::int64_t now);
    // The last frame's time while a silence is told.
    std::optional<std::int64_t> silentSince() const
    {
        return toldAfter_ ? last_ : std::optional<std::int64_t>{};
    }
    // Silences told so far.
    std::uint64_t stretches() const { return stretches_; }

private:
    std::int64_t limit_;
    std::string device_;
    std::optional<std::int64_t> last_;  // the last frame, while frames are due
    std::int64_t toldAfter_ = 0;        // the silence's length when last told; 0: not told
    bool sinceOpened_ = false;          // no frame yet since the port opened
    std::uint64_t stretches_ = 0;
};

// 45 s, 2 min, 1 h 4 min: a silence's length as the operator reads it.
std::string spokenDuration(std::int64_t micros);

}  // namespace kalvex::record
