// A recording sent again as frames: one second of each channel's counts a
// frame, with the recorded date and time in its header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/frame_encoder.h"

namespace kalvex::sim {

struct Recording {
    // One frame's worth: where each channel's second starts, or none where
    // that channel has no samples then (sent as 0 counts).
    struct Second {
        DateTime time;
        std::array<std::optional<std::size_t>, 3> at;
    };

    std::uint8_t rateCode = 0;
    int channels = 0;
    std::array<std::string, 3> names;  // NET.STA.LOC.CHAN, in channel order
    // Each channel's codes as they go on the wire, clipped to 24 bits.
    std::array<std::vector<std::uint32_t>, 3> codes;
    std::vector<Second> seconds;
    std::uint64_t clipped = 0;  // counts outside the 24-bit range
    std::uint64_t missing = 0;  // channel-seconds sent as 0 counts
    std::uint64_t leftOver = 0; // samples that made no whole second
};

// The digitizer's code for a signed count, clipped into 24 bits.
std::uint32_t codeOfCount(std::int64_t count, std::uint64_t& clipped);

// The rate code of a sample rate the digitizer can send (1, or 5..1275 in
// steps of 5).
std::optional<std::uint8_t> rateCodeOfRate(double samplesPerSecond);

// Reads miniSEED files. Null, with `error` saying why, when they cannot be
// read or hold nothing the digitizer could have sent.
std::optional<Recording> readRecording(const std::vector<std::string>& files,
                                       std::string& error);

}  // namespace kalvex::sim
