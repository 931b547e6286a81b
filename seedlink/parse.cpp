/*
 * Turns the words of a client's command line into values and back: words split on spaces and tabs,
 * case-free comparison, hex sequence numbers, comma-separated UTC times and stream selectors. A
 * 24-bit number from parseSequence is widened by resolveSequence against the source's oldest() and
 * next(). Selectors are parsed once by parseSelector and then tested for each record by
 * selected(), through matches() and matchesCode(). globMatch() is a separate matcher that also
 * takes '*'.
 */
#include "seedlink/parse.h"

#include <chrono>
#include <cstdio>

#include "seedlink/server_info.h"

namespace kalvex::seedlink {
namespace {

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = upper(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A location as the records carry it: blank and empty are one.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

bool codeCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '?';
}

// Lengths must be equal, so "B?Z" matches "bhz" but not "BH". A '?' in the pattern stands for
// exactly one character.
bool matchesCode(std::string_view pattern, std::string_view code)
{
    if (pattern.size() != code.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && upper(pattern[i]) != upper(code[i])) return false;
    return true;
}

// The record's location is trimmed, so a blank one matches "--", which is stored as an empty
// location with anyLocation false. A type of 0 passes every type.
bool matches(const Selector& s, std::string_view location, std::string_view channel, char type)
{
    if (!s.anyLocation && !matchesCode(s.location, trimmed(location))) return false;
    if (!s.anyChannel && !matchesCode(s.channel, channel)) return false;
    return s.type == 0 || s.type == type;
}

}  // namespace

// The views point into line, which must outlive them. Runs of spaces or tabs yield no empty words,
// so "  INFO   ID " gives two words.
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The mask keeps the low 24 bits after each digit, so only the last six digits count: "1ABCDEF0"
// gives 0xBCDEF0. A bare "0x" keeps its prefix and then fails on the 'x'.
std::optional<std::uint32_t> parseSequence(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Leading zeros are harmless; a number longer than this is nobody's.
    if (text.empty() || text.size() > 32) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = ((value << 4) | static_cast<std::uint32_t>(d)) & (kSequenceModulus - 1);
    }
    return value;
}

// Puts the 24 bits into next()'s block of 2^24, or into the block before when that lands above
// next(). With next = 0x1000005 and low24 = 0xFFFFF0, 0x1FFFFF0 is too high and 0xFFFFF0 results.
// With next = 10 and low24 = 20 there is no earlier block, and oldest() is returned.
std::uint64_t resolveSequence(std::uint32_t low24, const RecordSource& source)
{
    const std::uint64_t next = source.next();
    const std::uint64_t oldest = source.oldest();
    std::uint64_t seq = (next & ~(kSequenceModulus - 1)) | low24;
    if (seq > next) {
        if (seq < kSequenceModulus) return oldest;
        seq -= kSequenceModulus;
    }
    return seq < oldest ? oldest : seq;
}

// Each field takes one to four digits, and the first five need a comma after them.
// "1970,01,02,00,00,01.5" gives one day, so (86400 + 1) s plus 500000 us = 86401500000 us.
std::optional<std::int64_t> parseTime(std::string_view text)
{
    long long field[6] = {};
    long long fractionMicros = 0;
    std::size_t i = 0;
    for (int f = 0; f < 6; ++f) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4)
            field[f] = field[f] * 10 + (text[i++] - '0');
        if (i == start) return std::nullopt;
        if (f < 5) {
            if (i >= text.size() || text[i] != ',') return std::nullopt;
            ++i;
        }
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        long long scale = 100000;
        const std::size_t start = i;
        // Digits past the microsecond are dropped, not refused.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            fractionMicros += (text[i++] - '0') * scale;
            scale /= 10;
        }
        if (i == start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{static_cast<int>(field[0])},
                              month{static_cast<unsigned>(field[1])},
                              day{static_cast<unsigned>(field[2])}};
    // date.ok() refuses month 13, April 31 and February 29 of a non-leap year. A seconds field of
    // 60 is refused too.
    if (field[0] < 1970 || !date.ok() || field[3] > 23 || field[4] > 59 || field[5] > 59)
        return std::nullopt;
    const auto days = sys_days(date).time_since_epoch().count();
    return ((static_cast<std::int64_t>(days) * 24 + field[3]) * 60 + field[4]) * 60 *
               kMicrosPerSecond +
           field[5] * kMicrosPerSecond + fractionMicros;
}

// floor<days> keeps times before 1970 on the right day. Subseconds are microseconds cut to four
// digits, so 86401500000 gives "1970/01/02 00:00:01.5000".
std::string formatTime(std::int64_t micros)
{
    using namespace std::chrono;
    const sys_time<microseconds> t{microseconds{micros}};
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss clock{t - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d/%02u/%02u %02d:%02d:%02d.%04d",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count() / 100));
    return text;
}

// On a mismatch the last '*' takes one more text character and matching resumes just after it. For
// "B*Z" on "BHZ", the star first takes nothing, 'Z' fails on 'H', the star then takes 'H', and 'Z'
// matches.
bool globMatch(std::string_view pattern, std::string_view text)
{
    // Backtracking to the last star only: linear enough for codes.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// text keeps the selector as written, '!' included. The type is whatever follows the first '.', so
// "AB.D.E" has a three-letter type and is refused. Lengths other than 5, 3 and 2 are refused as
// well, as with ".D".
std::optional<Selector> parseSelector(std::string_view text)
{
    Selector s;
    s.text = std::string(text);
    if (!text.empty() && text[0] == '!') {
        s.negated = true;
        text.remove_prefix(1);
    }
    if (const auto dot = text.find('.'); dot != std::string_view::npos) {
        const std::string_view type = text.substr(dot + 1);
        if (type.size() != 1 ||
            std::string_view("DECOTL").find(upper(type[0])) == std::string_view::npos)
            return std::nullopt;
        s.type = upper(type[0]);
        text = text.substr(0, dot);
    }
    std::string_view location, channel;
    if (text.size() == 5) {
        location = text.substr(0, 2);
        channel = text.substr(2);
    } else if (text.size() == 3) {
        channel = text;
    } else if (text.size() == 2) {
        location = text;
    } else {
        return std::nullopt;
    }
    if (!location.empty()) {
        s.anyLocation = false;
        if (location != "--") {
            for (const char c : location)
                if (!codeCharacter(c)) return std::nullopt;
            s.location = std::string(location);
        }
    }
    if (!channel.empty()) {
        for (const char c : channel)
            if (!codeCharacter(c)) return std::nullopt;
        s.anyChannel = false;
        s.channel = std::string(channel);
    }
    return s;
}

// A negative match refuses the record at once. An empty list, or one holding only negatives,
// selects every record that no negative matches.
bool selected(const std::vector<Selector>& selectors, std::string_view location,
              std::string_view channel, char type)
{
    bool anyPositive = false;
    bool positiveMatch = false;
    for (const Selector& s : selectors) {
        const bool m = matches(s, location, channel, type);
        if (s.negated) {
            if (m) return false;
        } else {
            anyPositive = true;
            positiveMatch = positiveMatch || m;
        }
    }
    return !anyPositive || positiveMatch;
}

}  // namespace kalvex::seedlink
