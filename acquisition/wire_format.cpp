/*
 * Turns the raw bytes of a frame header into its rate code, date and time, and sizes each block
 * from the selected channel set. It also finds where each sample sits in a block and formats date
 * and time parts for display. A header's parts reach the status line by way of decodeHeader, then
 * dateTimeTexts, then statusLine.
 */
#include "acquisition/wire_format.h"

#include <charconv>

namespace kalvex {

FrameHeader decodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes)
{
    // Bytes 6 and 7 form a big-endian date word: day in the low 5 bits, month in the next 4, year
    // in the top 7. For example, 0x2A and 0x65 give 0x2A65, which decodes to day 5, month 3, year
    // 21.
    const unsigned dateWord = (unsigned{bytes[6]} << 8) | bytes[7];
    FrameHeader h;
    h.rateCode = bytes[5];
    h.day = static_cast<std::int16_t>(dateWord & 0x1F);
    h.month = static_cast<std::int16_t>((dateWord & 0x1E0) / 32);
    h.year = static_cast<std::int16_t>((dateWord & 0xFE00) / 512);
    h.hour = bytes[8];
    h.minute = bytes[9];
    h.second = bytes[10];
    return h;
}

ChannelSet channelSetOf(std::uint8_t ch1On, std::uint8_t ch2On, std::uint8_t ch3On)
{
    // Channel 1 must be on for any block, and channel 3 without channel 2 also yields NoBlock.
    if (ch1On != 1) return ChannelSet::NoBlock;
    if (ch2On == 1) return ch3On == 1 ? ChannelSet::Ch1Ch2Ch3 : ChannelSet::Ch1Ch2;
    return ch3On == 1 ? ChannelSet::NoBlock : ChannelSet::Ch1Only;
}

int bytesPerInstant(ChannelSet set)
{
    return 3 * channelCount(set);
}

int blockLength(ChannelSet set, std::int32_t blockBytes)
{
    // Whole instants only. With 6 bytes per instant (channels 1 and 2) and blockBytes 900, the
    // block is 6 × 100 = 600 bytes.
    return bytesPerInstant(set) * (blockBytes / 9);
}

int sampleOffset(ChannelSet set, int instant, int channel)
{
    // Number of channels the set carries. For all three, instant 2, channel 2 starts at 2 × 9 + 3
    // = 21.
    const int carried = bytesPerInstant(set) / 3;
    if (channel < 1 || channel > carried) return -1;
    return instant * bytesPerInstant(set) + 3 * (channel - 1);
}

TwoCharText twoCharText(int value)
{
    char digits[16];
    // The sign is dropped and only the first two digits are kept, so 123 shows as "12".
    const auto end = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value).ptr;
    TwoCharText text{' ', ' '};
    text[0] = digits[0];
    if (end - digits > 1) text[1] = digits[1];
    // Read back as a number, a lone digit is below ten: it gets a leading zero.
    if (text[1] == ' ') text = {'0', text[0]};
    return text;
}

DateTimeTexts dateTimeTexts(const FrameHeader& h)
{
    return {twoCharText(h.day),  twoCharText(h.month),  twoCharText(h.year),
            twoCharText(h.hour), twoCharText(h.minute), twoCharText(h.second)};
}

std::string statusLine(const DateTimeTexts& t)
{
    const auto s = [](const TwoCharText& two) { return std::string(two.begin(), two.end()); };
    return "Current Date =  " + s(t.day) + " / " + s(t.month) + " / " + s(t.year) +
           "    Current Time =  " + s(t.hour) + " : " + s(t.minute) + " : " + s(t.second);
}

}  // namespace kalvex
