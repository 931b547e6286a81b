/*
 * Converts between civil dates, day counts since 1970 and microsecond timestamps through
 * std::chrono's proleptic Gregorian calendar, then builds SDS archive paths and ISO-8601 UTC
 * strings from those timestamps. sdsPath and isoTime first floor the time to its UTC midnight with
 * dayStart, so times before 1970 still map to the right day.
 */
#include "archive/sds.h"

#include <chrono>
#include <cstdio>

namespace kalvex::record {

namespace {

namespace chr = std::chrono;

chr::year_month_day ymd(CivilDate date)
{
    return {chr::year{date.year}, chr::month{static_cast<unsigned>(date.month)},
            chr::day{static_cast<unsigned>(date.day)}};
}

}  // namespace

std::int64_t daysFromCivil(CivilDate date)
{
    return chr::sys_days{ymd(date)}.time_since_epoch().count();
}

CivilDate civilFromDays(std::int64_t days)
{
    const chr::year_month_day d{chr::sys_days{chr::days{days}}};
    return {static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
            static_cast<int>(static_cast<unsigned>(d.day()))};
}

bool isLeapYear(int year)
{
    return chr::year{year}.is_leap();
}

int daysInMonth(int year, int month)
{
    // An out-of-range month gives 0 instead of a chrono value with no valid last day.
    if (month < 1 || month > 12) return 0;
    const chr::year_month_day_last last{
        chr::year{year}, chr::month_day_last{chr::month{static_cast<unsigned>(month)}}};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

int dayOfYear(CivilDate date)
{
    const chr::sys_days first{chr::year{date.year} / chr::January / 1};
    // The offset from January 1 plus one, e.g. February 1 gives 31 + 1 = 32.
    return static_cast<int>((chr::sys_days{ymd(date)} - first).count()) + 1;
}

std::int64_t dayStart(std::int64_t micros)
{
    std::int64_t days = micros / kMicrosPerDay;
    // Division truncates toward zero, so a negative remainder steps back a day: micros = -1 gives
    // days = -1 and the previous midnight.
    if (micros % kMicrosPerDay < 0) --days;
    return days * kMicrosPerDay;
}

std::string sdsPath(const std::string& root, const std::string& network, const std::string& station,
                    const std::string& location, const std::string& channel, std::int64_t micros)
{
    const CivilDate date = civilFromDays(dayStart(micros) / kMicrosPerDay);
    char yearDay[32];
    // Pads the year to four digits and the day of year to three, e.g. 2026-12-15 becomes
    // "2026.349".
    std::snprintf(yearDay, sizeof yearDay, "%04d.%03d", date.year, dayOfYear(date));
    const std::string year = std::to_string(date.year);
    const std::string name =
        network + "." + station + "." + location + "." + channel + ".D." + yearDay;
    return root + "/" + year + "/" + network + "/" + station + "/" + channel + ".D/" + name;
}

std::string isoTime(std::int64_t micros)
{
    const std::int64_t day = dayStart(micros);
    const CivilDate d = civilFromDays(day / kMicrosPerDay);
    // Not negative, because day is floored, so the hour, minute and second fields stay in range.
    const std::int64_t inDay = micros - day;
    const std::int64_t s = inDay / kMicrosPerSecond;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", d.year, d.month, d.day,
                  static_cast<int>(s / 3600), static_cast<int>(s % 3600 / 60),
                  static_cast<int>(s % 60), static_cast<int>(inDay % kMicrosPerSecond));
    return text;
}

std::string isoSeconds(std::int64_t micros)
{
    const std::string t = isoTime(micros);
    // The first '.' is the fraction separator, since the date and time parts contain none.
    return t.substr(0, t.find('.')) + "Z";
}

}  // namespace kalvex::record
