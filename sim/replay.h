// A recording sent again as frames: one second of each channel's counts a
// frame, with the recorded date and time in its header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/frame_encoder.h"

namespace kalvex::sim {

// What the files hold is learnt when they are opened; the samples are read
// from them second by second as the frames are made, so memory stays that
// of a record a channel however long the recording. The files must stay as
// they are while they are sent.
class Recording {
public:
    struct Second {
        DateTime time;
        // samplesPerSecond(rateCode) codes of channel 1, then of 2 and 3;
        // 0 counts where that channel has no samples then. Valid until the
        // next call.
        std::span<const std::uint32_t> codes;
    };

    virtual ~Recording() = default;
    // Second `index` from 0, below `seconds`. In order is cheapest; an
    // earlier one reads the files again from the start. Throws
    // std::runtime_error when a file can no longer be read as it was.
    virtual Second second(std::uint64_t index) = 0;

    std::uint8_t rateCode = 0;
    int channels = 0;
    std::array<std::string, 3> names;  // NET.STA.LOC.CHAN, in channel order
    std::uint64_t seconds = 0;         // the frames it makes
    DateTime start;                    // the first one's header time
    std::uint64_t clipped = 0;         // counts outside the 24-bit range
    std::uint64_t missing = 0;         // channel-seconds sent as 0 counts
    std::uint64_t leftOver = 0;        // samples that made no whole second
};

// The digitizer's code for a signed count, clipped into 24 bits.
std::uint32_t codeOfCount(std::int64_t count, std::uint64_t& clipped);

// The rate code of a sample rate the digitizer can send (1, or 5..1275 in
// steps of 5).
std::optional<std::uint8_t> rateCodeOfRate(double samplesPerSecond);

// Reads the miniSEED files' records once, to learn their channels, rate and
// seconds. Null, with `error` saying why, when they cannot be read or hold
// nothing the digitizer could have sent.
std::unique_ptr<Recording> openRecording(const std::vector<std::string>& files, std::string& error);

}  // namespace kalvex::sim
