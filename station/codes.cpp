/*
 * Checks user-given SEED codes and derives channel codes from the sample rate. codeError looks up
 * a kind's name and length limits, tests the characters before the length, and builds a message
 * quoting the value. bandCode picks a letter by rate thresholds, defaultChannelCodes adds H and Z,
 * N, E to it, and withChannels fills only the empty slots of its copy.
 */
#include "station/codes.h"

namespace kalvex::record {
namespace {

struct Limits {
    const char* name;
    std::size_t least, most;
};

Limits limitsOf(CodeKind kind)
{
    switch (kind) {
        case CodeKind::Network:
            return {"network", 1, 2};
        case CodeKind::Station:
            return {"station", 1, 5};
        case CodeKind::Location:
            return {"location", 0, 2};
        case CodeKind::Channel:
            // Channel falls through to the three-character limit below, as would any value outside
            // the four.
            break;
    }
    return {"channel", 3, 3};
}

}  // namespace

std::optional<std::string> codeError(CodeKind kind, std::string_view value)
{
    const Limits limits = limitsOf(kind);
    const std::string shown = "'" + std::string(value) + "'";
    // Characters are tested before length, so a lower-case station 'abcdefg' reports its
    // characters, not its length of 7.
    for (const char c : value)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return std::string(limits.name) + " code " + shown +
                   ": only capital letters A-Z and digits 0-9";
    if (value.size() < limits.least || value.size() > limits.most) {
        const std::string count =
            limits.least == limits.most
                ? std::to_string(limits.most)
                : std::to_string(limits.least) + " to " + std::to_string(limits.most);
        return std::string(limits.name) + " code " + shown + ": " + count + " characters";
    }
    return std::nullopt;
}

char bandCode(int rate)
{
    if (rate >= 1000) return 'G';
    if (rate >= 250) return 'D';
    if (rate >= 80) return 'E';
    if (rate >= 10) return 'S';
    // Rates 2 to 9 give M, and 1 or less gives L. Example: 100 per second passes 80 but not 250,
    // so it gives E, and defaultChannelCodes gives EHZ, EHN, EHE.
    if (rate > 1) return 'M';
    return 'L';
}

std::array<std::string, 3> defaultChannelCodes(int rate)
{
    const char band = bandCode(rate);
    return {std::string{band, 'H', 'Z'}, std::string{band, 'H', 'N'}, std::string{band, 'H', 'E'}};
}

StreamCodes withChannels(StreamCodes codes, int rate)
{
    const auto defaults = defaultChannelCodes(rate);
    for (std::size_t c = 0; c < 3; ++c)
        if (codes.channels[c].empty()) codes.channels[c] = defaults[c];
    return codes;
}

}  // namespace kalvex::record
