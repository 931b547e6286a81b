#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "state/channel_set.h"
#include "state/two_char_text.h"

namespace kalvex {

inline constexpr char kRequestChar = '>';
inline constexpr std::array<std::uint8_t, 3> kSync{'H', 'D', 'A'};
inline constexpr int kHeaderSize = 15;
// The sync search waits for a sync and a whole header before each character.
inline constexpr int kSyncWait = static_cast<int>(kSync.size()) + kHeaderSize;

struct FrameHeader {
    std::uint8_t rateCode = 0;
    std::int16_t year = 0;
    std::int16_t month = 0;
    std::int16_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
};

FrameHeader decodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes);

// Samples per second per channel; a rate code of 0 is taken as 1.
constexpr int rateFromCode(std::uint8_t rateCode)
{
    return rateCode == 0 ? 1 : 5 * rateCode;
}

// The bytes of one frame's samples for the selected channels.
using DataBlock = std::vector<std::uint8_t>;

ChannelSet channelSetOf(std::uint8_t ch1On, std::uint8_t ch2On, std::uint8_t ch3On);
// 9, 6, 3, or 0 for NoBlock.
int bytesPerInstant(ChannelSet set);
// Bytes to read for one block, given blockBytes (9 x rate) from the first header.
int blockLength(ChannelSet set, std::int32_t blockBytes);
// Where channel `channel` (1..3) of instant `instant` starts in a block, or -1
// when the set does not carry that channel.
int sampleOffset(ChannelSet set, int instant, int channel);

// A date or time part as shown: "00".."09" below ten, and the first two
// digits of a three-digit value.
TwoCharText twoCharText(int value);

struct DateTimeTexts {
    TwoCharText day, month, year, hour, minute, second;
};
DateTimeTexts dateTimeTexts(const FrameHeader& header);
std::string statusLine(const DateTimeTexts& texts);

}  // namespace kalvex
