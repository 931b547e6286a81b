#include "tools/sim_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace kalvex::sim;

constexpr std::size_t kPrefix = 3 + 15;  // sync + header

// Reads a sample back the way the monitor does: least significant byte first.
std::uint32_t sampleAt(const std::vector<std::uint8_t>& frame, int channels, int instant,
                       int channel)
{
    const std::size_t at = kPrefix + (static_cast<std::size_t>(instant) * channels + channel) * 3;
    return frame.at(at) | (frame.at(at + 1) << 8) | (frame.at(at + 2) << 16);
}

FrameConfig configWith(std::uint8_t rateCode, int channels)
{
    FrameConfig c;
    c.rateCode = rateCode;
    c.channels = channels;
    return c;
}

Waveform constant(std::uint32_t code)
{
    Waveform s;
    s.kind = Waveform::Kind::Const;
    s.code = code;
    return s;
}

TEST(SimFrames, HeaderCarriesRateDateAndTimeAtTheirOffsets)
{
    const auto h = encodeHeader(20, DateTime{26, 12, 15, 12, 34, 56});
    // dateWord 26<<9 | 12<<5 | 15 = 0x358F, high byte first.
    const std::array<std::uint8_t, 15> expected{0,  0,  0,  0, 0, 20, 0x35, 0x8F,
                                                12, 34, 56, 0, 0, 0,  0};
    EXPECT_EQ(h, expected);
}

TEST(SimFrames, DateWordPacking)
{
    struct Case {
        int year, month, day;
        std::uint16_t word;
    };
    const Case cases[] = {
        {0, 1, 1, 0x0021},
        {15, 6, 30, 0x1EDE},
        {127, 12, 31, 0xFF9F},  // every field at its top value
        {127, 1, 1, 0xFE21},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packDateWord(c.year, c.month, c.day), c.word)
            << c.year << "-" << c.month << "-" << c.day;
}

TEST(SimFrames, ClockRollsOver)
{
    struct Case {
        DateTime from, to;
    };
    const Case cases[] = {
        {{26, 12, 15, 12, 0, 59}, {26, 12, 15, 12, 1, 0}},
        {{26, 12, 15, 12, 59, 59}, {26, 12, 15, 13, 0, 0}},
        {{26, 4, 30, 23, 59, 59}, {26, 5, 1, 0, 0, 0}},
        {{26, 2, 28, 23, 59, 59}, {26, 3, 1, 0, 0, 0}},
        {{24, 2, 28, 23, 59, 59}, {24, 2, 29, 0, 0, 0}},   // 2024 leap
        {{0, 2, 28, 23, 59, 59}, {0, 2, 29, 0, 0, 0}},     // 2000 leap (div by 400)
        {{100, 2, 28, 23, 59, 59}, {100, 3, 1, 0, 0, 0}},  // 2100 not leap
        {{26, 12, 31, 23, 59, 59}, {27, 1, 1, 0, 0, 0}},
        {{127, 12, 31, 23, 59, 59}, {0, 1, 1, 0, 0, 0}},  // 7-bit year wraps
    };
    for (const auto& c : cases) {
        const DateTime got = nextSecond(c.from);
        EXPECT_EQ(got, c.to) << c.from.year << "-" << c.from.month << "-" << c.from.day << " -> "
                             << got.year << "-" << got.month << "-" << got.day << " " << got.hour
                             << ":" << got.minute << ":" << got.second;
    }
}

TEST(SimFrames, FrameHeaderFollowsTheClock)
{
    FrameConfig cfg = configWith(1, 0);
    cfg.start = DateTime{127, 12, 31, 23, 59, 59};
    FrameEncoder enc(cfg);
    const auto first = enc.next();
    const auto second = enc.next();
    EXPECT_EQ(first[3 + 6], 0xFF);
    EXPECT_EQ(first[3 + 7], 0x9F);
    EXPECT_EQ(first[3 + 10], 59);
    const std::vector<std::uint8_t> rolled(second.begin() + 3 + 6, second.begin() + 3 + 11);
    EXPECT_EQ(rolled, (std::vector<std::uint8_t>{0x00, 0x21, 0, 0, 0}));
}

TEST(SimFrames, FrameLengthPerRateAndChannelSet)
{
    struct Case {
        std::uint8_t rateCode;
        int channels;
        std::size_t bytes;
    };
    const Case cases[] = {
        {20, 3, kPrefix + 100 * 9},   {20, 2, kPrefix + 100 * 6},
        {20, 1, kPrefix + 100 * 3},   {20, 0, kPrefix},
        {0, 3, kPrefix + 1 * 9},      {0, 1, kPrefix + 1 * 3},
        {255, 3, kPrefix + 1275 * 9},
    };
    for (const auto& c : cases) {
        FrameEncoder enc(configWith(c.rateCode, c.channels));
        const auto frame = enc.next();
        EXPECT_EQ(frame.size(), c.bytes) << int(c.rateCode) << "/" << c.channels;
        EXPECT_EQ(frame[3 + 5], c.rateCode);
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 3),
                  (std::vector<std::uint8_t>{'H', 'D', 'A'}));
    }
}

TEST(SimFrames, JunkPrecedesSyncAndHoldsNoSyncByte)
{
    FrameConfig cfg = configWith(1, 1);
    cfg.junk = 7;
    const auto frame = FrameEncoder(cfg).next();
    ASSERT_EQ(frame.size(), 7 + kPrefix + 5 * 3);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NE(frame[i], 'H') << i;
    EXPECT_EQ(frame[7], 'H');
    EXPECT_EQ(frame[8], 'D');
    EXPECT_EQ(frame[9], 'A');
}

TEST(SimFrames, SamplesAreLeastSignificantByteFirstInChannelOrder)
{
    FrameConfig cfg = configWith(1, 3);
    cfg.signals = {constant(0x123456), constant(0xABCDEF), constant(0x000001)};
    const auto frame = FrameEncoder(cfg).next();
    const std::vector<std::uint8_t> firstInstant(frame.begin() + kPrefix,
                                                 frame.begin() + kPrefix + 9);
    EXPECT_EQ(firstInstant,
              (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x01, 0x00, 0x00}));
    EXPECT_EQ(sampleAt(frame, 3, 4, 1), 0xABCDEFu);
}

TEST(SimFrames, VoltsToCodeAtTheDefaultRange)
{
    struct Case {
        double volts;
        std::uint32_t code;
    };
    const Case cases[] = {
        {0.0, 8388600},   {5.0, 12582900}, {-10.0, 0},       {10.0, 16777200}, {-10.5, 0},
        {10.5, 16777215}, {1e-6, 8388601}, {-1e-6, 8388599},  // nearest code, not truncated
    };
    for (const auto& c : cases) EXPECT_EQ(voltsToCode(c.volts), c.code) << c.volts;
}

TEST(SimFrames, RampWrapsModulo24Bits)
{
    struct Case {
        std::int64_t step;
        std::vector<std::uint32_t> codes;
    };
    const Case cases[] = {
        {1, {0, 1, 2, 3, 4}},
        {-1, {0, 0xFFFFFF, 0xFFFFFE, 0xFFFFFD, 0xFFFFFC}},
        {0x800000, {0, 0x800000, 0, 0x800000, 0}},
    };
    for (const auto& c : cases) {
        FrameConfig cfg = configWith(1, 1);
        cfg.signals[0].kind = Waveform::Kind::Ramp;
        cfg.signals[0].step = c.step;
        const auto frame = FrameEncoder(cfg).next();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(sampleAt(frame, 1, i, 0), c.codes[i]) << c.step << " @" << i;
    }
}

TEST(SimFrames, SignalsContinueAcrossFrames)
{
    FrameConfig cfg = configWith(1, 2);  // 5 samples a second
    cfg.signals[0] =
        *parseSignal("sine:0.3:4");  // not whole cycles per frame, so a restart would show
    cfg.signals[1].kind = Waveform::Kind::Ramp;
    cfg.signals[1].step = 10;
    FrameEncoder enc(cfg);
    enc.next();
    const auto second = enc.next();
    EXPECT_EQ(sampleAt(second, 2, 0, 0),
              voltsToCode(4.0 * std::sin(2 * std::numbers::pi * 0.3 * 1.0)));
    EXPECT_EQ(sampleAt(second, 2, 2, 0),
              voltsToCode(4.0 * std::sin(2 * std::numbers::pi * 0.3 * 1.4)));
    EXPECT_EQ(sampleAt(second, 2, 0, 1), 50u);
}

TEST(SimFrames, NoiseIsReproducibleAndPerChannel)
{
    auto noiseFrame = [](std::uint64_t seed, int channels) {
        FrameConfig cfg = configWith(20, channels);
        cfg.seed = seed;
        for (auto& s : cfg.signals) s = *parseSignal("noise:2");
        return FrameEncoder(cfg).next();
    };
    const auto a = noiseFrame(7, 3);
    EXPECT_EQ(a, noiseFrame(7, 3));
    EXPECT_NE(a, noiseFrame(8, 3));
    const auto alone = noiseFrame(7, 1);
    bool channelsDiffer = false;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(sampleAt(alone, 1, i, 0), sampleAt(a, 3, i, 0)) << i;
        const auto code = sampleAt(a, 3, i, 0);
        EXPECT_GE(code, voltsToCode(-2.0));
        EXPECT_LE(code, voltsToCode(2.0));
        channelsDiffer = channelsDiffer || code != sampleAt(a, 3, i, 1);
    }
    EXPECT_TRUE(channelsDiffer);
}

TEST(SimFrames, WaveformParsing)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"sine:1:5", true},
        {"sine:0.5:2:-1.5", true},
        {"const:0", true},
        {"const:0xFFFFFF", true},
        {"const:16777215", true},
        {"ramp:-3", true},
        {"noise:0", true},
        {"", false},
        {"sine", false},
        {"sine:1", false},
        {"sine:1:2:3:4", false},
        {"sine:x:1", false},
        {"sine:1:nan", false},
        {"const:16777216", false},
        {"const:0x1000000", false},
        {"const:-1", false},
        {"ramp:", false},
        {"ramp:1.5", false},
        {"noise:-1", false},
        {"square:1:1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSignal(c.text).has_value(), c.ok) << '"' << c.text << '"';
}

TEST(SimFrames, DateAndTimeParsing)
{
    struct Case {
        const char* date;
        const char* time;
        bool ok;
    };
    const Case cases[] = {
        {"26-12-15", "12:00:00", true},   {"24-02-29", "23:59:59", true},
        {"127-12-31", "00:00:00", true},  {"26-02-29", "12:00:00", false},
        {"128-01-01", "12:00:00", false}, {"26-13-01", "12:00:00", false},
        {"26-00-10", "12:00:00", false},  {"26-12", "12:00:00", false},
        {"26-12-15", "24:00:00", false},  {"26-12-15", "12:60:00", false},
        {"26-12-15", "12:00", false},     {"-1-12-15", "12:00:00", false},
    };
    for (const auto& c : cases) {
        const auto d = parseDate(c.date, DateTime{});
        const auto t = d ? parseTime(c.time, *d) : std::nullopt;
        EXPECT_EQ(t.has_value(), c.ok) << c.date << " " << c.time;
    }
}

}  // namespace
