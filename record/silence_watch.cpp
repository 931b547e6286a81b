/*
 * Turns gaps between frames into operator messages. check, called with the current time, reports a
 * silence once it reaches the limit and again at growing intervals; frame, at each arrival,
 * restarts the clock and reports the length of any silence already reported.
 */
#include "record/silence_watch.h"

#include <algorithm>

#include "archive/sds.h"
#include "record/status.h"

namespace kalvex::record {
namespace {

constexpr std::int64_t kHour = 3600 * kMicrosPerSecond;

}  // namespace

std::string spokenDuration(std::int64_t micros)
{
    const std::int64_t s = micros / kMicrosPerSecond;
    // Seconds below two minutes, minutes below two hours, then hours with leftover minutes: 7260 s
    // gives "2 h 1 min", 7200 s gives "2 h".
    if (s < 120) return std::to_string(s) + " s";
    if (s < 7200) return std::to_string(s / 60) + " min";
    const std::int64_t minutes = s % 3600 / 60;
    return std::to_string(s / 3600) + " h" +
           (minutes ? " " + std::to_string(minutes) + " min" : "");
}

std::optional<std::string> SilenceWatch::frame(std::int64_t now)
{
    std::optional<std::string> said;
    // Only a silence that was reported gets a closing message.
    if (toldAfter_ && last_)
        said = std::string(sinceOpened_ ? "frames come from " : "frames come again from ") +
               device_ + " after " + spokenDuration(now - *last_) + " without one";
    last_ = now;
    toldAfter_ = 0;
    sinceOpened_ = false;
    return said;
}

std::optional<std::string> SilenceWatch::check(std::int64_t now)
{
    // No time to measure from yet.
    if (!last_) return std::nullopt;
    const std::int64_t silent = now - *last_;
    // Doubling from the limit, then once an hour.
    const std::int64_t due =
        toldAfter_ == 0 ? limit_ : std::min(2 * toldAfter_, toldAfter_ + kHour);
    if (silent < due) return std::nullopt;
    // Each silence is counted once, at its first report.
    if (toldAfter_ == 0) ++stretches_;
    toldAfter_ = silent;
    return "no frame for " + spokenDuration(silent) + " from " + device_ +
           (sinceOpened_ ? " since it opened at " + isoSeconds(*last_)
                         : " (last at " + isoSeconds(*last_) + ")");
}

}  // namespace kalvex::record
