#pragma once

#include <cstdint>
#include <string>

namespace kalvex::record {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

struct CivilDate {
    int year = 1970, month = 1, day = 1;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(CivilDate date);
CivilDate civilFromDays(std::int64_t days);
bool isLeapYear(int year);
int daysInMonth(int year, int month);
// 1..366
int dayOfYear(CivilDate date);

// The UTC midnight at or before `micros` (microseconds since 1970).
std::int64_t dayStart(std::int64_t micros);

// ROOT/YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY for the UTC day that
// holds `micros`. The codes must have passed codeError: they are pasted in.
std::string sdsPath(const std::string& root, const std::string& network, const std::string& station,
                    const std::string& location, const std::string& channel, std::int64_t micros);

// 2026-12-15T12:00:00.000000Z
std::string isoTime(std::int64_t micros);
// 2026-12-15T12:00:00Z
std::string isoSeconds(std::int64_t micros);

}  // namespace kalvex::record
