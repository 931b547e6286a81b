/*
 * Checks the digitizer block decoder: ByteToLong reads a run of bytes most significant first, and
 * DecodeBlock turns a block of three-byte codes into volts for each channel. Each test builds a
 * MonitorState through atRate and fills a block in wire order with putCode. It then decodes the
 * block into a FrameVolts and compares each channel's vector. Every expected value follows code /
 * (divisor * 83886) - 10, so code 0 gives -10 V at any divisor.
 */
#include "dsp/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fakes/fakes.h"

namespace kalvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A started state sized for `rate` instants per block, with three values per instant and three
// bytes per value. Rate 5 gives 15 values in 45 bytes. The divisor defaults to 10 and DC removal
// to off.
MonitorState atRate(int rate, std::int16_t divisor = 10, std::int16_t removeDc = 0)
{
    MonitorState s = testing::startedState();
    s.blockValues = 3 * rate;
    s.blockBytes = 9 * rate;
    s.rangeDivisor = divisor;
    s.removeDc = removeDc;
    return s;
}

// A code as the digitizer puts it on the wire: least significant byte first.
void putCode(Bytes& block, std::uint32_t code)
{
    // Each cast keeps only the lowest eight bits of its shift, so 0x123456 goes out as 0x56, 0x34,
    // 0x12.
    block.push_back(static_cast<std::uint8_t>(code));
    block.push_back(static_cast<std::uint8_t>(code >> 8));
    block.push_back(static_cast<std::uint8_t>(code >> 16));
}

// The value is the sum of byte i times 256 to the power (count - 1 - i), over the bytes present.
// {0x12, 0x34} with count 2 gives 0x12 * 256 + 0x34. {0x01} with count 3 weighs its one byte as
// the top of three, giving 65536. Count 0 reads nothing and gives 0.
TEST(ByteToLong, MostSignificantByteFirst)
{
    struct Case {
        Bytes bytes;
        std::int16_t count;
        double value;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x01}, 3, 1.0},
        {{0x01, 0x00, 0x00}, 3, 65536.0},
        {{0x80, 0x00, 0x00}, 3, 8388608.0},
        {{0xFF, 0xFF, 0xFF}, 3, 16777215.0},
        {{0x12, 0x34}, 2, 0x1234},
        {{0xAB}, 1, 0xAB},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 8, 72623859790382856.0},
        {{0x01, 0x02, 0x03}, 0, 0.0},
        // A count beyond the array reads nothing past it: the missing bytes
        // count as absent, not as garbage.
        {{0x01}, 3, 65536.0},
    };
    for (const Case& c : cases) EXPECT_EQ(ByteToLong(c.bytes, c.count), c.value) << c.value;
}

// On the wire the third byte is the most significant, the reverse of ByteToLong's order, so {0x00,
// 0x00, 0x80} is code 8388608. At divisor 10 that is 8388608 / 838860 - 10 = 0.0000095 V. At
// divisor 5 it is 8388608 / 419430 - 10 = 10.0000191. At divisor 100 it is 8388608 / 8388600 - 10
// = -8.9999990.
TEST(DecodeBlock, CodesAndVoltsPerDivisor)
{
    struct Case {
        Bytes wire;  // first to third byte on the wire
        std::int16_t divisor;
        double volts;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x80}, 10, 0.0000095},
        {{0xFF, 0xFF, 0xFF}, 10, 10.0000179},
        {{0x00, 0x00, 0x80}, 5, 10.0000191},
        {{0x00, 0x00, 0x80}, 100, -8.9999990},
        {{0xFF, 0xFF, 0xFF}, 5, 30.0000358},
        {{0xFF, 0xFF, 0xFF}, 100, -7.9999982},
        {{0x00, 0x00, 0x00}, 5, -10.0},
        {{0x00, 0x00, 0x00}, 10, -10.0},
        {{0x00, 0x00, 0x00}, 100, -10.0},
        {{0x01, 0x00, 0x00}, 10, 1.0 / 838860.0 - 10.0},
        {{0x00, 0x00, 0x01}, 10, 65536.0 / 838860.0 - 10.0},
    };
    for (const Case& c : cases) {
        // At rate 1 with Ch1Only, the block is one instant and volts1 gets its single value from
        // the first three bytes.
        const MonitorState s = atRate(1, c.divisor);
        FrameVolts v;
        DecodeBlock(s, c.wire, ChannelSet::Ch1Only, v);
        ASSERT_EQ(v.volts1.size(), 1u);
        // The 5e-8 tolerance covers the rounding of the seven-decimal expected values.
        EXPECT_NEAR(v.volts1[0], c.volts, 5e-8) << c.divisor << " " << int(c.wire[2]);
    }
}

// Every sample's code names its channel and instant, so a sample taken
// from the wrong bytes shows.
TEST(DecodeBlock, BytePositionsPerChannelSet)
{
    struct Case {
        ChannelSet set;
        int carried;
    };
    const Case cases[] = {
        {ChannelSet::Ch1Ch2Ch3, 3}, {ChannelSet::Ch1Ch2, 2}, {ChannelSet::Ch1Only, 1}};
    constexpr int kRate = 5;
    // code(2, 3) is 0x020311: the top byte carries the channel and the middle byte the instant, so
    // a sample read from the wrong channel or instant shows as a different value.
    const auto code = [](int channel, int instant) {
        return static_cast<std::uint32_t>(0x10000 * channel + 0x100 * instant + 0x11);
    };
    for (const Case& c : cases) {
        Bytes block;
        // Only the carried channels are packed, in channel order within each instant, so an
        // instant takes six bytes for Ch1Ch2 and three for Ch1Only.
        for (int j = 0; j < kRate; ++j)
            for (int ch = 1; ch <= c.carried; ++ch) putCode(block, code(ch, j));
        const MonitorState s = atRate(kRate);
        FrameVolts v;
        DecodeBlock(s, block, c.set, v);
        for (int ch = 1; ch <= 3; ++ch) {
            ASSERT_EQ(v.channel(ch).size(), std::size_t{kRate}) << "sized n whatever the set";
            for (int j = 0; j < kRate; ++j) {
                // A channel the set does not carry must read exactly 0.0 in every slot.
                const double expected = ch <= c.carried ? code(ch, j) / 838860.0 - 10.0 : 0.0;
                EXPECT_DOUBLE_EQ(v.channel(ch)[j], expected)
                    << c.carried << " ch" << ch << " j" << j;
            }
        }
    }
}

// Each carried channel loses its own block mean and keeps its shape; the
// channels a set does not carry stay at 0. The channels differ in offset and
// slope, so a mean taken over the wrong samples shows.
TEST(DecodeBlock, DcRemovalCentresEachCarriedChannelOnItsBlockMean)
{
    struct Case {
        ChannelSet set;
        int carried;
    };
    const Case cases[] = {
        {ChannelSet::Ch1Ch2Ch3, 3}, {ChannelSet::Ch1Ch2, 2}, {ChannelSet::Ch1Only, 1}};
    const auto code = [](int channel, int instant) {
        // Channel 1 is flat at 0x123456, channel 2 climbs 1000 codes per instant from 0, and
        // channel 3 climbs 3 per instant from 0xF00000. Each channel therefore has its own mean
        // and its own slope.
        const std::uint32_t base[] = {0x123456, 0x000000, 0xF00000};
        const std::uint32_t step[] = {0, 1000, 3};
        return base[channel - 1] + step[channel - 1] * static_cast<std::uint32_t>(instant);
    };
    for (const Case& c : cases) {
        for (const std::int16_t divisor : {5, 10, 100}) {
            SCOPED_TRACE(::testing::Message() << c.carried << " channels, divisor " << divisor);
            Bytes block;
            for (int j = 0; j < 100; ++j)
                for (int ch = 1; ch <= c.carried; ++ch) putCode(block, code(ch, j));
            MonitorState s = atRate(100, divisor, 1);
            FrameVolts v;
            DecodeBlock(s, block, c.set, v);
            // Codes per volt at this divisor: 419430, 838860 or 8388600.
            const double d = divisor * 83886.0;
            for (int ch = 1; ch <= 3; ++ch) {
                const std::vector<double>& x = v.channel(ch);
                ASSERT_EQ(x.size(), 100u);
                double sum = 0.0;
                for (int j = 0; j < 100; ++j) {
                    sum += x[j];
                    if (ch > c.carried) {
                        EXPECT_EQ(x[j], 0.0) << "ch" << ch << " j" << j;
                    } else {
                        // With the mean removed, each sample still sits the same distance above
                        // the first. At divisor 10, channel 2 at j = 10 is 10000 codes up, which
                        // is 10000 / 838860 V.
                        const double rise = (double(code(ch, j)) - double(code(ch, 0))) / d;
                        EXPECT_NEAR(x[j] - x[0], rise, 1e-9) << "ch" << ch << " j" << j;
                    }
                }
                // The mean of the 100 decoded values is zero to rounding; an uncarried channel's
                // zeros meet this check trivially.
                EXPECT_NEAR(sum / 100, 0.0, 1e-12) << "ch" << ch;
            }

            s.removeDc = 0;  // off: the offset stays
            // Decoding into the same FrameVolts again overwrites it: the first sample gets its
            // offset back, so nothing from the earlier DC removal carries over.
            DecodeBlock(s, block, c.set, v);
            EXPECT_NEAR(v.volts1[0], code(1, 0) / d - 10.0, 1e-12);
        }
    }
}

// One instant is its own mean, so every channel comes out exactly 0.0 whatever its code.
TEST(DecodeBlock, SingleInstantWithDcRemovalIsZero)
{
    Bytes block;
    putCode(block, 0xABCDEF);
    putCode(block, 0);
    putCode(block, 0xFFFFFF);
    FrameVolts v;
    DecodeBlock(atRate(1, 100, 1), block, ChannelSet::Ch1Ch2Ch3, v);
    EXPECT_EQ(v.volts1, std::vector<double>{0.0});
    EXPECT_EQ(v.volts2, std::vector<double>{0.0});
    EXPECT_EQ(v.volts3, std::vector<double>{0.0});
}

// At rate 5, Ch1Ch2 uses six bytes per instant, so seven bytes hold one whole instant and one byte
// of the next. Channel 1's second sample stays 0.0; decoding that partial code would give a value
// near -10 V. Every later slot stays 0.0 as well.
TEST(DecodeBlock, ShortBlockReadsNothingPastItsEnd)
{
    Bytes block;
    putCode(block, 0xFFFFFF);
    putCode(block, 0xFFFFFF);  // one instant and a third of the next
    block.push_back(0xFF);
    FrameVolts v;
    DecodeBlock(atRate(5), block, ChannelSet::Ch1Ch2, v);
    ASSERT_EQ(v.volts1.size(), 5u);
    EXPECT_NEAR(v.volts1[0], 10.0000179, 5e-8);
    EXPECT_EQ(v.volts1[1], 0.0);
    EXPECT_EQ(v.volts2[4], 0.0);
}

}  // namespace
}  // namespace kalvex
