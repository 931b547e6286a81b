/*
 * Converts between civil dates and days since 1970-01-01 and builds a channel's day-file path in
 * the SDS archive. sdsPath floors a UTC time in microseconds to its day, turns that day into a
 * year and day of year, and joins root, year, network, station and channel directories with a
 * dotted file name.
 */
#include "record/sds.h"

#include <cstdio>

namespace kalvex::record {

// Howard Hinnant's days_from_civil and civil_from_days.
std::int64_t daysFromCivil(CivilDate date)
{
    // Counting January and February in the year before puts the leap day last in the counted year,
    // with March as month 0.
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    // Subtracting 399 before dividing by 400 makes the division floor for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (date.month + 9) % 12;
    // Days since March 1; (153 * mp + 2) / 5 gives 0 for March and 31 for April.
    const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy = 306, doe = 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp 10 and 11 are January and February, which belong to the next year, hence the year's + 1.
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

int dayOfYear(CivilDate date)
{
    // For 2024-03-01 this is 31 + 29 days after January 1, plus one: 61.
    return static_cast<int>(daysFromCivil(date) - daysFromCivil({date.year, 1, 1})) + 1;
}

std::int64_t dayStart(std::int64_t micros)
{
    std::int64_t days = micros / kMicrosPerDay;
    // Division truncates toward zero, so a negative time inside a day steps back one: -1 µs gives
    // day -1.
    if (micros % kMicrosPerDay < 0) --days;
    return days * kMicrosPerDay;
}

std::string sdsPath(const std::string& root, const std::string& network, const std::string& station,
                    const std::string& location, const std::string& channel, std::int64_t micros)
{
    const CivilDate date = civilFromDays(dayStart(micros) / kMicrosPerDay);
    char yearDay[32];
    // Zero-padded, as in "2024.061".
    std::snprintf(yearDay, sizeof yearDay, "%04d.%03d", date.year, dayOfYear(date));
    const std::string year = std::to_string(date.year);
    const std::string name =
        network + "." + station + "." + location + "." + channel + ".D." + yearDay;
    // The location is part of the file name only, not of the directories.
    return root + "/" + year + "/" + network + "/" + station + "/" + channel + ".D/" + name;
}

}  // namespace kalvex::record
