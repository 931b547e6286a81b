/*
 * Parses a ring server's XML stream list into Holding values, with no XML library: it scans the
 * text for <Stream start tags, reads attributes from each tag and decodes entities in their
 * values. It also converts ISO-8601 timestamps to and from microseconds since 1970, counting days
 * through civil-date arithmetic. legacyStreamName maps FDSN source identifiers, whose band, source
 * and subsource are split by underscores, to the joined NET_STA_LOC_CHAN form. Elements it cannot
 * read are skipped rather than failing the whole list.
 */
#include "datalink/holdings.h"

#include <charconv>
#include <cstdio>

namespace kalvex::datalink {
namespace {

// Reads exactly n decimal digits from `at` into value, with no sign. It gives false if they run
// past the end or any character is not a digit; value then holds a partial result.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value)
{
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d)
{
    // Counts years from March, so the leap day falls last in its year. For 1970-01-01: y becomes
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::int64_t{era} * 146097 + doe - 719468;
}

// An entity runs from & to the next ;. The five predefined names become their characters, and any
// other name, numeric references included, is copied unchanged. An & with no ; after it copies the
// rest of the text as it is.
std::string decoded(std::string_view v)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '&') {
            out += v[i];
            continue;
        }
        const auto semi = v.find(';', i);
        if (semi == std::string_view::npos) {
            out += v.substr(i);
            break;
        }
        const auto name = v.substr(i + 1, semi - i - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else
            out += v.substr(i, semi - i + 1);
        i = semi;
    }
    return out;
}

// The value of attribute `name` in one start tag's text, if there.
std::optional<std::string> attribute(std::string_view tag, std::string_view name)
{
    std::size_t at = 0;
    while ((at = tag.find(name, at)) != std::string_view::npos) {
        // Only a match preceded by whitespace counts, so Name is not found inside another
        // attribute's name. The tag text starts with the whitespace after <Stream, so the first
        // attribute qualifies too.
        const bool wordStart = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' ||
                                          tag[at - 1] == '\n' || tag[at - 1] == '\r');
        std::size_t p = at + name.size();
        at = p;
        if (!wordStart) continue;
        while (p < tag.size() && tag[p] == ' ') ++p;
        if (p >= tag.size() || tag[p] != '=') continue;
        ++p;
        while (p < tag.size() && tag[p] == ' ') ++p;
        // Only quoted values are read, single or double. Spaces, but not tabs, may surround the =.
        if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
        const char quote = tag[p];
        const auto end = tag.find(quote, p + 1);
        // An unclosed quote ends the search, and no value is given for the name.
        if (end == std::string_view::npos) return std::nullopt;
        return decoded(tag.substr(p + 1, end - p - 1));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parseIsoMicros(std::string_view s)
{
    int y, mo, d, h, mi, sec;
    // digits checks its own bounds, so the length test after the year is what guards the fixed
    // separator positions 4 to 16.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // Each field is checked only against its own range. A second of 60 adds into the next minute,
    // and a day past its month's end counts on into the next month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t at = 19;
    std::int64_t micros = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        int n = 0;
        // At most six fraction digits are kept; later ones are dropped without rounding. Fewer
        // digits are scaled up, so .5 gives 500000 and .1234567 gives 123456.
        for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n)
            if (n < 6) micros = micros * 10 + (s[at] - '0');
        if (n == 0) return std::nullopt;
        for (; n < 6; ++n) micros *= 10;
    }
    // Only a Z or nothing may follow. A numeric offset such as +00:00 makes the whole text
    // unreadable.
    if (at < s.size() && s[at] == 'Z') ++at;
    if (at != s.size()) return std::nullopt;
    // Example: 1970-01-02T00:00:01.5Z gives (86400+1)*1000000+500000 = 86401500000.
    const std::int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
    return secs * 1'000'000 + micros;
}

std::string formatIsoSeconds(std::int64_t micros)
{
    // Both divisions floor rather than truncate, so times before 1970 work. For example, -1
    // microsecond gives secs -1, days -1 and inDay 86399, printed as 1969-12-31T23:59:59Z. Any
    // fraction of a second is dropped.
    std::int64_t secs = micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0);
    std::int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
    const std::int64_t inDay = secs - days * 86400;
    // Civil date from days since 1970 (proleptic Gregorian).
    days += 719468;
    // This reverses daysFromCivil. It splits the days into 400-year eras and finds the year of era
    // and the day of a March-based year. It then maps month index mp 0..11 back to
    // March..February, adding one to the year for January and February.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                  static_cast<long long>(inDay % 60));
    return text;
}

std::vector<Holding> parseStreamList(std::string_view xml)
{
    std::vector<Holding> out;
    std::size_t at = 0;
    // Each search resumes at the previous tag's >, so attributes are only looked for inside their
    // own tag.
    while ((at = xml.find("<Stream", at)) != std::string_view::npos) {
        const std::size_t after = at + 7;
        if (after >= xml.size()) break;
        const char c = xml[after];
        const auto end = xml.find('>', after);
        if (end == std::string_view::npos) break;
        at = end;
        // <StreamList ...> begins the same way.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/' && c != '>') continue;
        const std::string_view tag = xml.substr(after, end - after);
        const auto name = attribute(tag, "Name");
        const auto time = attribute(tag, "LatestPacketDataEndTime");
        // A stream with no Name or an unreadable time is dropped. A missing or malformed
        // LatestPacketID only leaves the id at 0.
        if (!name || !time) continue;
        const auto micros = parseIsoMicros(*time);
        if (!micros) continue;
        std::uint64_t id = 0;
        if (const auto text = attribute(tag, "LatestPacketID")) {
            const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
            if (ec != std::errc() || p != text->data() + text->size()) id = 0;
        }
        // latestPacket stays empty because the list carries no record bytes.
        out.push_back({*name, *micros, id, {}});
    }
    return out;
}

std::string legacyStreamName(std::string_view name)
{
    // FDSN:NET_STA_LOC_B_S_S/MSEED with one-character band, source, subsource.
    constexpr std::string_view prefix = "FDSN:";
    if (!name.starts_with(prefix)) return std::string(name);
    const std::string_view rest = name.substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string_view id = rest.substr(0, slash);
    // With no slash there is no type suffix, and the whole rest is the id.
    const std::string_view type = slash == std::string_view::npos ? "" : rest.substr(slash);
    // Example: FDSN:XX_STA_00_H_H_Z/MSEED has the id XX_STA_00_H_H_Z, with underscores 2, 4 and 6
    // characters from its end. Its last five characters collapse to HHZ after XX_STA_00_.
    if (id.size() < 6 || id[id.size() - 2] != '_' || id[id.size() - 4] != '_' ||
        id[id.size() - 6] != '_')
        return std::string(name);
    std::string out(id.substr(0, id.size() - 5));
    out += id[id.size() - 5];
    out += id[id.size() - 3];
    out += id[id.size() - 1];
    // The location part must still be there: NET_STA_LOC_ before the channel.
    std::size_t underscores = 0;
    for (const char ch : out) underscores += ch == '_';
    // FDSN:XX_H_H_Z passes the position check but yields XX_HHZ, which has one underscore, so the
    // name is given back unchanged.
    if (underscores != 3) return std::string(name);
    return out + std::string(type);
}

}  // namespace kalvex::datalink
