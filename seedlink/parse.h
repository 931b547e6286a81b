#pragma once

// The words of a command line and the values in them, as the field's clients
// write them: any case, runs of spaces, sequence numbers in hex with or
// without 0x, times as YYYY,MM,DD,hh,mm,ss.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seedlink/record_source.h"

namespace kalvex::seedlink {

constexpr std::uint64_t kSequenceModulus = 1u << 24;

std::vector<std::string_view> splitWords(std::string_view line);
bool equalsNoCase(std::string_view a, std::string_view b);

// The low 24 bits of a hex number; nullopt when it is no hex number.
std::optional<std::uint32_t> parseSequence(std::string_view text);

// The held (or next) record a 24-bit number names: the one at or below
// next() with those low bits; oldest() when that one is gone.
std::uint64_t resolveSequence(std::uint32_t low24, const RecordSource& source);

// YYYY,MM,DD,hh,mm,ss with an optional fraction of the second, in UTC.
std::optional<std::int64_t> parseTime(std::string_view text);
// "YYYY/MM/DD hh:mm:ss.ffff", as INFO writes times.
std::string formatTime(std::int64_t micros);

// ? one character, * any run; letters in any case.
bool globMatch(std::string_view pattern, std::string_view text);

// [!]LLCCC[.T], [!]CCC[.T] or [!]LL[.T]; "--" is the empty location.
struct Selector {
    bool negated = false;
    bool anyLocation = true;
    std::string location;
    bool anyChannel = true;
    std::string channel;
    char type = 0;  // 0: any
    std::string text;
};

std::optional<Selector> parseSelector(std::string_view text);
// Positive selectors or'ed (none: everything), negative ones taken out.
bool selected(const std::vector<Selector>& selectors, std::string_view location,
              std::string_view channel, char type);

}  // namespace kalvex::seedlink
