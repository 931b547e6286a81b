// The simulator's option values as text: signals, channel sets, dates and
// times, and the fault options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/frame_encoder.h"

namespace kalvex::sim {

// "sine:F:A[:O]", "const:CODE", "ramp:STEP", "noise:A".
std::optional<Waveform> parseSignal(std::string_view text);
// "123" -> 3, "12" -> 2, "1" -> 1, "0" -> 0 (header-only frames).
std::optional<int> parseChannels(std::string_view text);
std::optional<DateTime> parseDate(std::string_view yyMmDd, DateTime base);
std::optional<DateTime> parseTime(std::string_view hhMmSs, DateTime base);

// Fault options as kalvex_sim takes them ("--cut-frame" and "3:500", ...).
bool isFaultOption(std::string_view option);
// Adds one option's fault; the error text if the value is malformed.
std::optional<std::string> addFault(Faults& faults, std::string_view option,
                                    std::string_view value);

}  // namespace kalvex::sim
