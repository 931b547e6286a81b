#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "acquisition/wire_format.h"

namespace kalvex::record {

// How many channels the digitizer sends, as the line itself tells: from one
// sync to the next a frame is 18 + 3 x channels x n bytes, n the rate of its
// header. The bytes are watched as they come off the line, whatever the
// read loop makes of them, so a wrong channel set cannot hide the spacing.
class ChannelProbe {
public:
    // Spacings in a row that must agree before a count is told: a false
    // header in sample data seldom lies a frame's length from a real one,
    // and never three times over.
    static constexpr int kAgreeing = 3;

    // A header seen: where its sync's "H" stands among the bytes fed since
    // the probe was made (a reset does not start the count again).
    struct Header {
        std::int64_t at = -1;
        std::uint8_t rateCode = 0;
    };

    void feed(std::span<const std::uint8_t> bytes);
    // The line started over (a port opened again, perhaps to another
    // digitizer): what was seen and the count begin anew.
    void reset();
    // 1, 2 or 3 once kAgreeing spacings agree; 0 before. A later run of
    // agreeing spacings may tell another count.
    int channels() const { return channels_; }
    // The newest header whose spacing agreed with channels(): a frame start
    // the line proved. None (at -1) while channels() is 0.
    Header agreed() const { return agreed_; }
    // What the latest spacing alone told; 0 before any. Weaker evidence,
    // for frames the line ended before channels() was known.
    int latest() const { return streakOf_; }
    // The header whose spacing told latest().
    Header latestHeader() const { return latestHeader_; }

private:
    void header(std::int64_t at, std::span<const std::uint8_t, kHeaderSize> bytes);

    static constexpr std::size_t kWindow = kSyncWait;
    std::array<std::uint8_t, kWindow> window_{};  // the last bytes, circular
    std::int64_t position_ = 0;
    std::int64_t fill_ = 0;         // bytes in the window since the last reset
    std::array<Header, 8> seen_{};  // the latest headers, newest at next_ - 1
    std::size_t next_ = 0;
    int streakOf_ = 0;
    int streak_ = 0;
    int channels_ = 0;
    Header agreed_;
    Header latestHeader_;
};

}  // namespace kalvex::record
