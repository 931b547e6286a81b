/*
 * Times a segment's samples from its start and count, rounded to the microsecond, and finds how
 * many more fit before the next UTC midnight.
 */
#include "record/segment.h"

#include "archive/sds.h"

namespace kalvex::record {
namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    // The truncated quotient is one too high when the signs differ and there is a remainder: -7 /
    // 2 gives -3, floored to -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::int64_t Segment::timeOf(std::int64_t k) const
{
    // Floors k·1e6/rate + ½, rounding to nearest: rate 3, k 1 gives 2000003 / 6 = 333333.
    return start + floorDiv(k * kMicrosPerSecond * 2 + rate, 2 * std::int64_t{rate});
}

bool Segment::continuedBy(std::int64_t when, std::int64_t tolerance) const
{
    const std::int64_t off = when - end();
    return off <= tolerance && off >= -tolerance;
}

std::int64_t Segment::firstAtOrAfter(std::int64_t when) const
{
    const std::int64_t offset = when - start;
    if (offset <= 0) return 0;
    // ceil(offset * rate / 1e6)
    return -floorDiv(-offset * rate, kMicrosPerSecond);
}

std::int64_t halfSample(int rate)
{
    return kMicrosPerSecond / (2 * std::int64_t{rate});
}

std::int64_t Segment::roomBeforeMidnight() const
{
    // Index of the first sample on the next day minus the count already held; a segment past
    // midnight gets 0.
    const std::int64_t room = firstAtOrAfter(dayStart(start) + kMicrosPerDay) - count;
    return room > 0 ? room : 0;
}

}  // namespace kalvex::record
