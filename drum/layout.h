#pragma once

// The rows of a drum in time: where each begins and ends, which row and
// column a time falls in, the rows' means and the amplitude scale. No
// pixels but columns, no Qt.
#include <cstdint>
#include <string>

#include "drum/envelope.h"

namespace kalvex::drum {

bool validRowMinutes(int minutes);  // 5, 10, 15, 30, 60

struct Rows {
    std::int64_t end = 0;  // the drum's end: now, or --end
    std::int64_t rowMicros = 15 * kMinuteMicros;
    int count = 96;

    // Rows begin at whole multiples of the row length; the last holds `end`
    // (an end on a boundary closes the row before it).
    static Rows make(std::int64_t end, int rowMinutes, int hours);
    std::int64_t rowStart(int row) const { return lastStart() - (count - 1 - row) * rowMicros; }
    std::int64_t lastStart() const { return Envelope::floorDiv(end - 1, rowMicros) * rowMicros; }
    std::int64_t first() const { return rowStart(0); }
    std::int64_t span() const { return count * rowMicros; }
    // -1 outside the drum.
    int rowOf(std::int64_t time) const;
    // The time span of pixel column `column` of `columns` in row `row`.
    std::int64_t columnStart(int row, int column, int columns) const
    {
        return rowStart(row) + rowMicros * column / columns;
    }
};

// "HH:MM" of a time in UTC; with an offset in seconds, local time too.
std::string clockText(std::int64_t micros, int offsetSeconds = 0);
// "2026-12-15T12:00:00" (UTC) to microseconds; false when not that form.
bool parseUtc(const std::string& text, std::int64_t& micros);
std::string utcText(std::int64_t micros);

// Units per row height: the drum's deviations from their rows' means at a
// high percentile fill a fixed share of a row, so one earthquake does not
// set the scale for a quiet day. 0 when there is no data.
inline constexpr double kScalePercentile = 0.99;
inline constexpr double kPercentileShare = 0.2;  // of a row height
double autoScale(const Envelope& envelope, const Rows& rows);

}  // namespace kalvex::drum
