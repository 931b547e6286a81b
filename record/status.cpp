#include "record/status.h"

#include <cstdio>

#include "record/sds.h"

namespace kalvex::record {

std::string isoTime(std::int64_t micros)
{
    const std::int64_t day = dayStart(micros);
    const CivilDate d = civilFromDays(day / kMicrosPerDay);
    const std::int64_t inDay = micros - day;
    const std::int64_t s = inDay / kMicrosPerSecond;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", d.year, d.month, d.day,
                  static_cast<int>(s / 3600), static_cast<int>(s % 3600 / 60),
                  static_cast<int>(s % 60), static_cast<int>(inDay % kMicrosPerSecond));
    return text;
}

std::string statusLine(const StatusFigures& f)
{
    std::string line = "frames " + std::to_string(f.frames) + ", rate " +
                       (f.rate ? std::to_string(f.rate) + " sps" : std::string("-")) +
                       ", last sample " + (f.frames ? isoTime(f.lastSample) : std::string("-")) +
                       ", records " + std::to_string(f.records) + ", bytes " +
                       std::to_string(f.bytes) + ", gaps " + std::to_string(f.gaps);
    if (f.overlaps) line += ", overlaps " + std::to_string(f.overlaps);
    line += ", errors " + std::to_string(f.errors);
    if (f.noFrameSince) line += ", NO FRAME since " + isoTime(f.noFrameSince);
    if (f.waiting) line += ", waiting " + std::to_string(f.waiting);
    if (f.dropped) line += ", LOST " + std::to_string(f.dropped) + " records";
    for (const ShareFigures& share : f.shares)
        line += "; share " + share.path + ": sent " + std::to_string(share.sent) +
                " bytes, dropped " + std::to_string(share.dropped) + ", requests passed " +
                std::to_string(share.requests) + ", refused " + std::to_string(share.refused);
    return line;
}

}  // namespace kalvex::record
