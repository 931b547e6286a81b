#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::record {

// The SEED source codes of the three traces. Empty channel codes are taken
// from the sample rate once the first header gives it.
struct StreamCodes {
    std::string network = "XX";
    std::string station = "KALVX";
    std::string location = "00";
    std::array<std::string, 3> channels;
};

enum class CodeKind { Network, Station, Location, Channel };

// Why `value` is no valid code of its kind, or nothing when it is. Capitals
// and digits only, so that no code can name a folder outside the archive.
std::optional<std::string> codeError(CodeKind kind, std::string_view value);

// The band code of a short-period sensor sampled at `rate` per second.
char bandCode(int rate);
// Band code, instrument H, orientation Z, N, E for channels 1, 2, 3.
std::array<std::string, 3> defaultChannelCodes(int rate);

// Fills the channel codes left empty from the rate.
StreamCodes withChannels(StreamCodes codes, int rate);

}  // namespace kalvex::record
