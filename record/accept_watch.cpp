/*
 * Warns once when a first header is followed by no accepted frame within the limit, and once more
 * when frames resume; reading, accepted and idle set the state that check() reads.
 */
#include "record/accept_watch.h"

#include "archive/sds.h"
#include "record/status.h"

namespace kalvex::record {

void AcceptWatch::reading(std::int64_t now)
{
    if (!warned_) since_ = now;
}

void AcceptWatch::accepted()
{
    since_.reset();
    if (warned_) {
        warned_ = false;
        cameAfterWarning_ = true;
    }
}

std::optional<std::string> AcceptWatch::check(std::int64_t now)
{
    if (cameAfterWarning_) {
        cameAfterWarning_ = false;
        return "frames are recorded again";
    }
    // warned_ holds off repeats until accepted() clears it; with a 60 s limit, a header at 0 warns
    // from 60 s on.
    if (warned_ || !since_ || now - *since_ < limit_) return std::nullopt;
    warned_ = true;
    return "the digitizer's first header came at " + isoTime(*since_) + ", but no frame has been " +
           "accepted for " + std::to_string(limit_ / kMicrosPerSecond) +
           " s: the line's bytes make no frame for the channels this recorder reads "
           "(check --channels against the digitizer's setting)";
}

}  // namespace kalvex::record
