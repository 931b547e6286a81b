/*
 * Selects streams by comma-separated NET_STA_LOC_CHAN wildcard patterns, each kept as four
 * separate parts. A selection can be parsed from text or built for one station or for everything.
 * It is tested against a record's four parts, or against a name as the server stores it, after
 * mapping that name to the legacy form. It is also rendered as a regex prefix over network,
 * station and location, and as plain text.
 */
#include "datalink/streams.h"

#include <algorithm>

#include "datalink/holdings.h"

namespace kalvex::datalink {
namespace {

// Matches a wildcard pattern against the whole text: ? takes any one character and * any run,
// including none. On a mismatch it goes back to the latest * and lets it take one more character.
// So EH? matches EHZ, * matches an empty location, and an empty pattern matches only empty text.
bool globMatches(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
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

// NET_STA_LOC_CHAN into its parts; false unless there are four.
bool split(std::string_view text, std::array<std::string_view, 4>& parts)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto underscore = text.find('_', at);
        // There must be exactly three underscores: the first three must be found, and none may
        // appear in the last part. Parts may be empty, so XX_STA__HHZ gives an empty location.
        if ((underscore == std::string_view::npos) != (i == 3)) return false;
        parts[i] = text.substr(at, i == 3 ? std::string_view::npos : underscore - at);
        at = underscore + 1;
    }
    return true;
}

// Turns ? and * into character classes of capitals and digits. parse() admits no other characters
// besides capitals and digits, so parts it accepts need no escaping.
std::string regexOf(std::string_view part)
{
    std::string out;
    for (const char c : part) {
        if (c == '?')
            out += "[A-Z0-9]";
        else if (c == '*')
            out += "[A-Z0-9]*";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::optional<StreamSelection> StreamSelection::parse(std::string_view text, std::string& error)
{
    StreamSelection out;
    std::size_t at = 0;
    for (;;) {
        // Splits on commas. An empty text or a trailing comma yields an empty pattern, which fails
        // below, and the first bad pattern fails the whole selection.
        const auto comma = text.find(',', at);
        const std::string_view one =
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        const std::string shown = one.empty() ? std::string("an empty pattern") : std::string(one);
        std::array<std::string_view, 4> parts;
        // Network, station and channel must be non-empty; the location may be empty.
        if (!split(one, parts) || parts[0].empty() || parts[1].empty() || parts[3].empty()) {
            error = shown + ": a pattern is NET_STA_LOC_CHAN, e.g. XX_HILL1_00_EH?";
            return std::nullopt;
        }
        for (const auto part : parts)
            for (const char c : part)
                if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '?' || c == '*')) {
                    error = shown + ": capitals, digits, ? and * only";
                    return std::nullopt;
                }
        out.patterns_.push_back({std::string(parts[0]), std::string(parts[1]),
                                 std::string(parts[2]), std::string(parts[3])});
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

StreamSelection StreamSelection::station(const std::string& network, const std::string& station,
                                         const std::string& location)
{
    StreamSelection out;
    // Unlike parse(), this checks no characters. The channel is *, so every channel of that
    // station and location matches.
    out.patterns_.push_back({network, station, location, "*"});
    return out;
}

StreamSelection StreamSelection::any()
{
    StreamSelection out;
    out.patterns_.push_back({"*", "*", "*", "*"});
    return out;
}

bool StreamSelection::matches(std::string_view network, std::string_view station,
                              std::string_view location, std::string_view channel) const
{
    // A stream is chosen when any one pattern matches all four of its parts.
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& p) {
        return globMatches(p[0], network) && globMatches(p[1], station) &&
               globMatches(p[2], location) && globMatches(p[3], channel);
    });
}

bool StreamSelection::matchesStored(std::string_view name) const
{
    // A stored name in either form is reduced to NET_STA_LOC_CHAN. For example,
    // FDSN:XX_STA_00_H_H_Z/MSEED becomes XX_STA_00_HHZ/MSEED and splits into XX, STA, 00 and HHZ.
    // A name without /MSEED never matches.
    const std::string legacy = legacyStreamName(name);
    constexpr std::string_view kType = "/MSEED";
    if (!std::string_view(legacy).ends_with(kType)) return false;
    std::array<std::string_view, 4> parts;
    if (!split(std::string_view(legacy).substr(0, legacy.size() - kType.size()), parts))
        return false;
    return matches(parts[0], parts[1], parts[2], parts[3]);
}

std::string StreamSelection::question() const
{
    std::vector<std::string> prefixes;
    for (const Pattern& p : patterns_) {
        // Only network, station and location go into the regex, without duplicates, so it can
        // match channels the selection does not take; matchesStored() tells those apart. The
        // optional FDSN: and the missing end anchor let either name form match. For any(), the
        // result is ^(FDSN:)?([A-Z0-9]*_[A-Z0-9]*_[A-Z0-9]*_).
        std::string prefix = regexOf(p[0]) + "_" + regexOf(p[1]) + "_" + regexOf(p[2]) + "_";
        if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end())
            prefixes.push_back(std::move(prefix));
    }
    std::string alternatives;
    for (const auto& prefix : prefixes) alternatives += (alternatives.empty() ? "" : "|") + prefix;
    return "^(FDSN:)?(" + alternatives + ")";
}

std::string StreamSelection::text() const
{
    std::string out;
    // Joins the patterns back into the comma-separated form that parse() reads.
    for (const Pattern& p : patterns_)
        out += (out.empty() ? "" : ",") + p[0] + "_" + p[1] + "_" + p[2] + "_" + p[3];
    return out;
}

}  // namespace kalvex::datalink
