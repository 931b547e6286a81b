/*
 * Checks the acquisition frame-header decoding and text helpers against hand-worked bytes. A
 * helper builds a 15-byte header with the rate at byte 5, the date word at bytes 6 and 7, and
 * hour, minute and second at bytes 8 to 10. Each test decodes or formats that header and compares
 * the result field by field. The block and offset cases pin down how big a one-second block is for
 * each channel set, and where each channel's sample sits in it.
 */
#include "acquisition/wire_format.h"

#include <gtest/gtest.h>

#include <array>

namespace kalvex {
namespace {

// The time bytes default to zero so that the date and rate tests can leave them out.
std::array<std::uint8_t, kHeaderSize> header(std::uint8_t rate, std::uint8_t date6,
                                             std::uint8_t date7, std::uint8_t hour = 0,
                                             std::uint8_t minute = 0, std::uint8_t second = 0)
{
    // Bytes 0-4 and 11-14 carry nothing the monitor reads: fill them so a
    // decoder that looks there shows up.
    return {0xAA, 0xAA,   0xAA,   0xAA, 0xAA, rate, date6, date7,
            hour, minute, second, 0xAA, 0xAA, 0xAA, 0xAA};
}

TEST(WireFormat, DateWordFields)
{
    struct Case {
        std::uint8_t high, low;
        int day, month, year;
    };
    // The high byte comes first. 0x1E6F is 7791, so the year is 7791>>9 = 15, the month is
    // (7791>>5)&15 = 3 and the day is 7791&31 = 15.
    const Case cases[] = {
        {0x1E, 0x6F, 15, 3, 15},
        {0xFF, 0xFF, 31, 15, 127},
        {0x80, 0x21, 1, 1, 64},  // a high byte of 0x80 or more is no sign
        {0x00, 0x00, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const FrameHeader h = decodeHeader(header(20, c.high, c.low));
        EXPECT_EQ(h.day, c.day) << std::hex << int(c.high) << " " << int(c.low);
        EXPECT_EQ(h.month, c.month) << std::hex << int(c.high) << " " << int(c.low);
        EXPECT_EQ(h.year, c.year) << std::hex << int(c.high) << " " << int(c.low);
    }
}

TEST(WireFormat, TimeAndRateBytesAreTakenUnchanged)
{
    // Hour 123 and minute 61 must come through unchanged, so decoding does no range checks on the
    // clock.
    const FrameHeader h = decodeHeader(header(255, 0, 0, 123, 61, 0));
    EXPECT_EQ(h.rateCode, 255);
    EXPECT_EQ(h.hour, 123);
    EXPECT_EQ(h.minute, 61);
    EXPECT_EQ(h.second, 0);
}

TEST(WireFormat, RateAndBlockLengths)
{
    struct Case {
        std::uint8_t rateCode;
        int rate, all, oneTwo, oneOnly;
    };
    // Rate code 0 gives 1 sample per second and any other code gives 5 per unit. Of the 9 bytes
    // per row, two channels use 6 and one channel uses 3, so code 20 gives 900, 600 and 300.
    const Case cases[] = {
        {0, 1, 9, 6, 3},
        {1, 5, 45, 30, 15},
        {20, 100, 900, 600, 300},
        {255, 1275, 9 * 1275, 6 * 1275, 3 * 1275},
    };
    for (const Case& c : cases) {
        const int rate = rateFromCode(c.rateCode);
        EXPECT_EQ(rate, c.rate);
        const int blockBytes = 9 * rate;
        EXPECT_EQ(blockLength(ChannelSet::Ch1Ch2Ch3, blockBytes), c.all);
        EXPECT_EQ(blockLength(ChannelSet::Ch1Ch2, blockBytes), c.oneTwo);
        EXPECT_EQ(blockLength(ChannelSet::Ch1Only, blockBytes), c.oneOnly);
        EXPECT_EQ(blockLength(ChannelSet::NoBlock, blockBytes), 0);
    }
}

TEST(WireFormat, ChannelSetOfEveryCombination)
{
    struct Case {
        std::uint8_t ch1, ch2, ch3;
        ChannelSet set;
    };
    // Only the prefixes 1, 1-2 and 1-2-3 give a block. A gap, or no channel 1, gives NoBlock.
    const Case cases[] = {
        {1, 1, 1, ChannelSet::Ch1Ch2Ch3}, {1, 1, 0, ChannelSet::Ch1Ch2},
        {1, 0, 0, ChannelSet::Ch1Only},   {1, 0, 1, ChannelSet::NoBlock},
        {0, 1, 1, ChannelSet::NoBlock},   {0, 1, 0, ChannelSet::NoBlock},
        {0, 0, 1, ChannelSet::NoBlock},   {0, 0, 0, ChannelSet::NoBlock},
    };
    for (const Case& c : cases)
        EXPECT_EQ(channelSetOf(c.ch1, c.ch2, c.ch3), c.set)
            << int(c.ch1) << int(c.ch2) << int(c.ch3);
}

TEST(WireFormat, SampleOffsets)
{
    // Each expected value is 4 rows of 9, 6 or 3 bytes plus 3 bytes per earlier channel, e.g.
    // 4*9+3 = 39. A channel outside the set gives -1.
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Ch2Ch3, 4, 1), 36);
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Ch2Ch3, 4, 2), 39);
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Ch2Ch3, 4, 3), 42);
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Ch2, 4, 1), 24);
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Ch2, 4, 2), 27);
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Ch2, 4, 3), -1);
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Only, 4, 1), 12);
    EXPECT_EQ(sampleOffset(ChannelSet::Ch1Only, 4, 2), -1);
    EXPECT_EQ(sampleOffset(ChannelSet::NoBlock, 0, 1), -1);
}

TEST(WireFormat, TwoCharacterTexts)
{
    struct Case {
        int value;
        const char* shown;
    };
    // Values below 10 are zero-padded, and three-digit values keep only their first two digits.
    const Case cases[] = {
        {0, "00"}, {9, "09"}, {10, "10"}, {99, "99"}, {100, "10"}, {123, "12"}, {255, "25"},
    };
    for (const Case& c : cases) {
        const TwoCharText t = twoCharText(c.value);
        EXPECT_EQ(std::string(t.begin(), t.end()), c.shown) << c.value;
    }
}

TEST(WireFormat, StatusLineSpacing)
{
    const FrameHeader h = decodeHeader(header(20, 0x1E, 0x6F, 7, 5, 30));
    EXPECT_EQ(statusLine(dateTimeTexts(h)),
              "Current Date =  15 / 03 / 15    Current Time =  07 : 05 : 30");

    // Hour 123 shows as 12 under the same two-character rule.
    const FrameHeader odd = decodeHeader(header(20, 0x00, 0x00, 123, 0, 0));
    EXPECT_EQ(statusLine(dateTimeTexts(odd)),
              "Current Date =  00 / 00 / 00    Current Time =  12 : 00 : 00");
}

}  // namespace
}  // namespace kalvex
