#pragma once

// Which streams an uplink sends, as patterns of NET_STA_LOC_CHAN (the
// server's stream names without /MSEED). Each of the four parts is matched
// on its own, '?' one character and '*' any run of them (none too), so
// XX_HILL1_00_EH? is one location's short-period channels, XX_HILL1__* a
// station without a location code and XX_*_*_* a whole network.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex::datalink {

class StreamSelection {
public:
    // PATTERN[,PATTERN...]; none, with error saying why, when one is not of
    // the form (capitals, digits, '?' and '*' in four parts, the location
    // alone may be empty).
    static std::optional<StreamSelection> parse(std::string_view text, std::string& error);
    // Every channel of one station's location.
    static StreamSelection station(const std::string& network, const std::string& station,
                                   const std::string& location);
    // Every stream.
    static StreamSelection any();

    bool matches(std::string_view network, std::string_view station, std::string_view location,
                 std::string_view channel) const;
    // A name as a server stores it: NET_STA_LOC_CHAN/MSEED, or the FDSN: form
    // of it. Other names (and other payloads than miniSEED) are not ours.
    bool matchesStored(std::string_view name) const;
    // A regular expression for the server's INFO STREAMS that takes in the
    // stored names of every stream selected, in either form; it may take in
    // a few more (the channel part is not in it), which matchesStored sorts
    // out.
    std::string question() const;
    // The patterns as they are matched, joined by commas.
    std::string text() const;

private:
    using Pattern = std::array<std::string, 4>;
    std::vector<Pattern> patterns_;
};

}  // namespace kalvex::datalink
