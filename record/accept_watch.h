#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalvex::record {

// Headers came but no frame was taken: a line whose bytes make no frame the
// recorder can read, which would otherwise record nothing and say nothing.
class AcceptWatch {
public:
    explicit AcceptWatch(std::int64_t limitMicros) : limit_(limitMicros) {}

    // A first header was read (at start, or after the device came back).
    void reading(std::int64_t now);
    // A frame was recorded.
    void accepted();
    // The line is gone: nothing is expected until it reads again.
    void idle() { since_.reset(); }
    // What the operator must be told now, once a stretch: that no frame came
    // within the limit of the first header, or that frames came after all.
    std::optional<std::string> check(std::int64_t now);
    // The first header's time while frames are overdue.
    std::optional<std::int64_t> overdueSince() const
    {
        return warned_ ? since_ : std::optional<std::int64_t>{};
    }

private:
    std::int64_t limit_;
    std::optional<std::int64_t> since_;  // a first header and no frame since
    bool warned_ = false;
    bool cameAfterWarning_ = false;
};

}  // namespace kalvex::record
