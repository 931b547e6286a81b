/*
 * Tests the simulator's frames, fault options and send timing against worked byte layouts and
 * times. FrameEncoder turns a FrameConfig (rate code, channel count, start time, waveforms, junk,
 * seed and faults) into frames of three sync bytes, a 15-byte header and a block of 3-byte
 * samples, either as returned byte vectors or into reused Frame objects. addFault and checkFaults
 * build and vet the Faults those frames carry. FrameSender then turns each loaded frame into
 * Write, Wait, Done or Vanish steps. The send helper drives a sender on a simulated clock so its
 * timings can be compared exactly with the byte stream that framesOf and concat give.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "sim/frame_encoder.h"
#include "sim/frame_sender.h"
#include "sim/text_parse.h"

namespace {

using namespace kalvex::sim;

// Samples start 18 bytes after the sync. Junk or noise before the sync is not counted here, so the
// helpers that use this offset expect frames with no junk.
constexpr std::size_t kPrefix = 3 + 15;  // sync + header

// Reads a sample back the way the monitor does: least significant byte first.
std::uint32_t sampleAt(const std::vector<std::uint8_t>& frame, int channels, int instant,
                       int channel)
{
    // Samples go instant by instant, each instant holding every channel in order, three bytes a
    // sample. With 3 channels, instant 4 channel 1 starts at 18 + (4*3+1)*3 = 57.
    const std::size_t at = kPrefix + (static_cast<std::size_t>(instant) * channels + channel) * 3;
    // frame.at throws on an offset past the end, so a frame that is too short fails the test
    // instead of being read beyond its end.
    return frame.at(at) | (frame.at(at + 1) << 8) | (frame.at(at + 2) << 16);
}

// Every other FrameConfig field keeps its default, so the cases that use this differ only in rate
// code and channel count.
FrameConfig configWith(std::uint8_t rateCode, int channels)
{
    FrameConfig c;
    c.rateCode = rateCode;
    c.channels = channels;
    return c;
}

// A constant waveform gives the same 24-bit code at every instant. The tests use it to put known
// bytes in the block.
Waveform constant(std::uint32_t code)
{
    Waveform s;
    s.kind = Waveform::Kind::Const;
    s.code = code;
    return s;
}

TEST(SimFrames, HeaderCarriesRateDateAndTimeAtTheirOffsets)
{
    // Fields run year, month, day, hour, minute, second. The year is an offset from 2000, as the
    // leap-year cases below read 24 as 2024.
    const auto h = encodeHeader(20, DateTime{26, 12, 15, 12, 34, 56});
    // dateWord 26<<9 | 12<<5 | 15 = 0x358F, high byte first.
    const std::array<std::uint8_t, 15> expected{0,  0,  0,  0, 0, 20, 0x35, 0x8F,
                                                12, 34, 56, 0, 0, 0,  0};
    // Byte 5 carries the rate code, bytes 6 and 7 the date word, and bytes 8 to 10 hour, minute
    // and second. The other header bytes are expected to be zero.
    EXPECT_EQ(h, expected);
}

TEST(SimFrames, DateWordPacking)
{
    struct Case {
        int year, month, day;
        std::uint16_t word;
    };
    // The word packs the year into the top 7 bits, the month into the next 4 and the day into the
    // low 5. For 15-6-30 that is 15<<9 = 0x1E00, 6<<5 = 0xC0 and 30 = 0x1E, giving 0x1EDE.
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
    // Each case steps one second past a carry boundary: minute, hour, a 30-day month, February,
    // both Gregorian leap rules, year end, and the 7-bit year 127 wrapping back to 0.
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
    // With zero channels the frame is only sync and header, which is all this test reads.
    FrameConfig cfg = configWith(1, 0);
    cfg.start = DateTime{127, 12, 31, 23, 59, 59};
    FrameEncoder enc(cfg);
    const auto first = enc.next();
    const auto second = enc.next();
    // The first frame's date word for 127-12-31 is 0xFF9F, high byte first, just after the rate
    // byte.
    EXPECT_EQ(first[3 + 6], 0xFF);
    EXPECT_EQ(first[3 + 7], 0x9F);
    EXPECT_EQ(first[3 + 10], 59);
    // Offsets 9 to 13 hold the date word, hour and minute of the second frame. One second after
    // 127-12-31 23:59:59 is 0-01-01 00:00:00, whose date word is 0x0021.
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
    // The expected instants per frame are five times the rate code, and code 0 still gives one
    // instant. So code 255 gives 1275 instants at 9 bytes each for three channels, after the
    // 18-byte prefix.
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
        // The header's rate byte carries the configured code unchanged, 5 bytes past the sync.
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
    // None of the seven junk bytes may be 'H', so a reader scanning for the sync cannot lock onto
    // the junk.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NE(frame[i], 'H') << i;
    EXPECT_EQ(frame[7], 'H');
    EXPECT_EQ(frame[8], 'D');
    EXPECT_EQ(frame[9], 'A');
}

TEST(SimFrames, SamplesAreLeastSignificantByteFirstInChannelOrder)
{
    FrameConfig cfg = configWith(1, 3);
    // One constant code per channel, so the expected bytes show both the low-byte-first order
    // within a sample and the channel order within an instant.
    cfg.signals = {constant(0x123456), constant(0xABCDEF), constant(0x000001)};
    const auto frame = FrameEncoder(cfg).next();
    const std::vector<std::uint8_t> firstInstant(frame.begin() + kPrefix,
                                                 frame.begin() + kPrefix + 9);
    EXPECT_EQ(firstInstant,
              (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x01, 0x00, 0x00}));
    // Instant 4 is the last of the five at rate code 1. A constant waveform must give the same
    // code there as at instant 0.
    EXPECT_EQ(sampleAt(frame, 3, 4, 1), 0xABCDEFu);
}

TEST(SimFrames, VoltsToCodeAtTheDefaultRange)
{
    struct Case {
        double volts;
        std::uint32_t code;
    };
    // The expected codes put 0 V at 8388600 and add 838860 per volt, clamping to 0 and 16777215
    // past ±10 V. For example, 1e-6 V adds about 0.84 of a code and rounds up to 8388601.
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
    // Ramps wrap in 24 bits. Step -1 from 0 lands on 0xFFFFFF, and step 0x800000 comes back to 0
    // every second instant.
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
    // Rate code 1 gives five instants 0.2 s apart, so the second frame's instants 0 and 2 fall at
    // 1.0 s and 1.4 s. The sine must go on from there rather than start again at 0.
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
    // The ramp goes on too. The second frame's first instant is the sixth overall, five steps of
    // 10 past 0, so its code is 50.
    EXPECT_EQ(sampleAt(second, 2, 0, 1), 50u);
}

TEST(SimFrames, NoiseIsReproducibleAndPerChannel)
{
    // Builds one 100-instant frame with every channel set to noise of amplitude 2, using the given
    // seed.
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
        // Channel 0 of the three-channel frame must match the lone channel, so adding channels
        // does not change the first channel's noise.
        EXPECT_EQ(sampleAt(alone, 1, i, 0), sampleAt(a, 3, i, 0)) << i;
        const auto code = sampleAt(a, 3, i, 0);
        EXPECT_GE(code, voltsToCode(-2.0));
        EXPECT_LE(code, voltsToCode(2.0));
        // Over 100 instants at least one sample must differ between channels 0 and 1, which shows
        // each channel draws its own values.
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
    // Accepted forms are sine:freq:amplitude with an optional fourth field, const:code in decimal
    // or hex up to 0xFFFFFF, ramp with an integer step, and noise with a non-negative amplitude.
    // Wrong field counts, non-numbers, NaN, out-of-range codes and unknown kinds are refused.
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
    // Years run 0 to 127, months 1 to 12, February 29 only in leap years, hours below 24 and
    // minutes below 60. Both date and time need all three parts.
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
        // The time is parsed onto the parsed date, so a bad date skips the time and is reported
        // through the empty optional.
        const auto t = d ? parseTime(c.time, *d) : std::nullopt;
        EXPECT_EQ(t.has_value(), c.ok) << c.date << " " << c.time;
    }
}

// ---- faults ----------------------------------------------------------------

FrameConfig withFaults(FrameConfig cfg,
                       const std::vector<std::pair<std::string, std::string>>& opts)
{
    for (const auto& [option, value] : opts) {
        const auto error = addFault(cfg.faults, option, value);
        // gtest builds the failure message only when the expectation fails, so *error is read only
        // when addFault returned an error.
        EXPECT_FALSE(error) << option << " " << value << ": " << *error;
    }
    return cfg;
}

std::vector<Frame> framesOf(const FrameConfig& cfg, int n)
{
    FrameEncoder enc(cfg);
    std::vector<Frame> frames(n);
    // Each Frame is filled in order through the reusing overload of next, so frames[i] is frame
    // number i+1.
    for (auto& f : frames) enc.next(f);
    return frames;
}

TEST(SimFaults, OptionValues)
{
    struct Case {
        const char* option;
        const char* value;
        bool ok;
    };
    // Values are colon-separated and frames count from 1. noise-between takes one byte count up to
    // 16777216; noise-frame takes frame:count; cut-frame takes a frame with an optional kept
    // length; stall takes frame:seconds with an optional byte offset and refuses 1e9 seconds;
    // burst takes frame:count:pause with count at least 1; vanish takes a frame with an optional
    // offset; rate-change takes frame:code with a code from 0 to 255.
    const Case cases[] = {
        {"--noise-between", "0", true},
        {"--noise-between", "16777216", true},
        {"--noise-between", "16777217", false},
        {"--noise-between", "-1", false},
        {"--noise-between", "1:2", false},
        {"--noise-frame", "3:10240", true},
        {"--noise-frame", "0:10", false},  // frames count from 1
        {"--noise-frame", "3", false},
        {"--cut-frame", "2", true},
        {"--cut-frame", "2:0", true},
        {"--cut-frame", "2:", false},
        {"--cut-frame", "2:5:1", false},
        {"--cut-frame", "x", false},
        {"--stall", "2:60", true},
        {"--stall", "2:0.5:100", true},
        {"--stall", "2", false},
        {"--stall", "2:-1", false},
        {"--stall", "2:nan", false},
        {"--stall", "2:1e9", false},
        {"--burst", "5:30:2.5", true},
        {"--burst", "5:0:1", false},
        {"--burst", "5:30", false},
        {"--vanish", "4", true},
        {"--vanish", "4:100", true},
        {"--vanish", "4:-100", false},
        {"--vanish", "+4", false},
        {"--rate-change", "5:40", true},
        {"--rate-change", "5:0", true},
        {"--rate-change", "5:255", true},
        {"--rate-change", "5:256", false},
        {"--rate-change", "5", false},
        {"--rate-change", "0:40", false},
        {"--rate-change", "5:-1", false},
    };
    for (const auto& c : cases) {
        Faults f;
        EXPECT_TRUE(isFaultOption(c.option)) << c.option;
        EXPECT_EQ(!addFault(f, c.option, c.value), c.ok) << c.option << " " << c.value;
    }
    // --junk is not a fault option, even though frames can carry junk.
    EXPECT_FALSE(isFaultOption("--junk"));
}

TEST(SimFaults, RepeatsThatWouldContradict)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> opts;
        bool ok;
    };
    // A burst of count 3 from frame 2 covers frames 2 to 4, so one from frame 4 overlaps in either
    // order while one from frame 5 does not. A second cut, stall or rate change on the same frame
    // is refused, as is any second vanish, while noise on the same frame adds up.
    const Case cases[] = {
        {{{"--cut-frame", "2"}, {"--cut-frame", "3"}}, true},
        {{{"--cut-frame", "2"}, {"--cut-frame", "2:40"}}, false},
        {{{"--stall", "2:1"}, {"--stall", "2:3"}}, false},
        {{{"--burst", "2:3:0"}, {"--burst", "5:3:0"}}, true},
        {{{"--burst", "2:3:0"}, {"--burst", "4:3:0"}}, false},  // frame 4 in both
        {{{"--burst", "4:3:0"}, {"--burst", "2:3:0"}}, false},
        {{{"--vanish", "2"}, {"--vanish", "3"}}, false},
        {{{"--noise-frame", "2:5"}, {"--noise-frame", "2:5"}}, true},  // they add up
        {{{"--rate-change", "2:40"}, {"--rate-change", "5:20"}}, true},
        {{{"--rate-change", "2:40"}, {"--rate-change", "2:50"}}, false},
    };
    for (const auto& c : cases) {
        Faults f;
        bool ok = true;
        // ok && short-circuits, so once one option fails the later ones are not added.
        for (const auto& [option, value] : c.opts) ok = ok && !addFault(f, option, value);
        EXPECT_EQ(ok, c.ok) << c.opts[0].first << " " << c.opts[0].second << ", "
                            << c.opts[1].second;
    }
}

TEST(SimFaults, CountsMustFitTheFrame)
{
    // Rate code 20, three channels: 18 + 900 bytes from the sync.
    struct Case {
        int channels;
        std::vector<std::pair<std::string, std::string>> opts;
        bool ok;
    };
    // A cut must keep fewer bytes than the frame has (917 of 918), while a stall may sit at the
    // very end. A stall or vanish in a cut frame must fall within the bytes kept. With no channels
    // there is no block, so only an explicit cut length works.
    const Case cases[] = {
        {3, {{"--cut-frame", "1:917"}}, true},
        {3, {{"--cut-frame", "1:918"}}, false},  // nothing cut
        {0, {{"--cut-frame", "1"}}, false},      // no block to cut in the middle of
        {0, {{"--cut-frame", "1:10"}}, true},
        {3, {{"--stall", "1:1:918"}}, true},
        {3, {{"--stall", "1:1:919"}}, false},
        {3, {{"--cut-frame", "2:100"}, {"--stall", "2:1:100"}}, true},
        {3, {{"--cut-frame", "2:100"}, {"--stall", "2:1:101"}}, false},
        {3, {{"--cut-frame", "2:100"}, {"--stall", "3:1:101"}}, true},
        {3, {{"--vanish", "1:918"}}, true},
        {3, {{"--cut-frame", "1:100"}, {"--vanish", "1"}}, false},  // middle of the block is cut
        // Counts fit the frame at its own rate: 18 + 1800 bytes from frame 2 on.
        {3, {{"--rate-change", "2:40"}, {"--cut-frame", "2:1817"}}, true},
        {3, {{"--rate-change", "2:40"}, {"--cut-frame", "1:1817"}}, false},
        {3, {{"--rate-change", "2:40"}, {"--stall", "3:1:1818"}}, true},
        {3, {{"--rate-change", "3:1"}, {"--vanish", "3:63"}}, true},  // 18 + 45 bytes
        {3, {{"--rate-change", "3:1"}, {"--vanish", "3:64"}}, false},
    };
    for (const auto& c : cases) {
        const FrameConfig cfg = withFaults(configWith(20, c.channels), c.opts);
        // checkFaults gives something that tests false when the faults fit, so !checkFaults means
        // the set is accepted.
        EXPECT_EQ(!checkFaults(cfg), c.ok) << c.opts[0].first << " " << c.opts[0].second;
    }
}

TEST(SimFaults, NoiseComesBeforeFillerAndLeavesTheSignalsAlone)
{
    FrameConfig plain = configWith(20, 3);
    plain.junk = 2;
    const FrameConfig noisy =
        withFaults(plain, {{"--noise-between", "100"}, {"--noise-frame", "2:10240"}});
    const auto clean = framesOf(plain, 3);
    const auto frames = framesOf(noisy, 3);
    // Every frame gets 100 noise bytes, and frame 2 adds its 10240 on top, giving 10340.
    const std::size_t noise[] = {100, 10340, 100};
    for (int i = 0; i < 3; ++i) {
        const auto& f = frames[i];
        // syncAt counts the noise and the two junk bytes, and the two bytes just before the sync
        // are the 'x' filler, so the noise comes before the filler.
        EXPECT_EQ(f.syncAt, noise[i] + 2) << i;
        EXPECT_EQ(f.bytes[f.syncAt - 1], 'x');
        EXPECT_EQ(f.bytes[f.syncAt - 2], 'x');
        EXPECT_EQ(std::vector<std::uint8_t>(f.bytes.begin() + f.syncAt, f.bytes.end()),
                  std::vector<std::uint8_t>(clean[i].bytes.begin() + clean[i].syncAt,
                                            clean[i].bytes.end()))
            << i;
    }
    // The first 100 bytes of frames 1 and 3 differ, so the noise is drawn afresh for each frame
    // rather than repeated.
    EXPECT_NE(std::vector<std::uint8_t>(frames[0].bytes.begin(), frames[0].bytes.begin() + 100),
              std::vector<std::uint8_t>(frames[2].bytes.begin(), frames[2].bytes.begin() + 100));
    // Seeded: the same run gives the same noise, another seed another.
    EXPECT_EQ(framesOf(noisy, 3)[1].bytes, frames[1].bytes);
    FrameConfig reseeded = noisy;
    reseeded.seed = 2;
    EXPECT_NE(framesOf(reseeded, 3)[1].bytes, frames[1].bytes);
}

TEST(SimFaults, CutFrameEndsEarlyAndTheNextIsWhole)
{
    const FrameConfig plain = configWith(20, 3);
    const auto clean = framesOf(plain, 3);
    struct Case {
        const char* value;
        std::size_t kept;
    };
    // With no length, the cut keeps sync, header and half the 900-byte block, 18 + 450. With
    // length 0, nothing of frame 2 is sent.
    const Case cases[] = {{"2", 18 + 450}, {"2:0", 0}, {"2:10", 10}, {"2:917", 917}};
    for (const auto& c : cases) {
        const auto frames = framesOf(withFaults(plain, {{"--cut-frame", c.value}}), 3);
        EXPECT_EQ(frames[0].bytes, clean[0].bytes) << c.value;
        EXPECT_EQ(frames[1].bytes, std::vector<std::uint8_t>(clean[1].bytes.begin(),
                                                             clean[1].bytes.begin() + c.kept))
            << c.value;
        // Frame 3 matches the clean run, so its clock and signals advance as if frame 2 had been
        // whole.
        EXPECT_EQ(frames[2].bytes, clean[2].bytes) << c.value;  // header and signals go on
    }
}

TEST(SimFaults, FramesCarryTheirStallBurstAndVanish)
{
    FrameConfig cfg = configWith(20, 1);  // 18 + 300 bytes
    cfg.junk = 4;
    cfg = withFaults(
        cfg,
        {{"--stall", "2:60"}, {"--stall", "3:0.5:200"}, {"--burst", "4:3:2.5"}, {"--vanish", "8"}});
    const auto frames = framesOf(cfg, 8);
    for (const auto& f : frames) {
        const auto i = f.number;
        // The burst of 3 from frame 4 makes frames 4 to 6 unpaced, and its 2.5 s pause comes
        // before frame 4 only.
        EXPECT_EQ(f.paced, i < 4 || i > 6) << i;
        EXPECT_EQ(f.pauseBefore, i == 4 ? 2.5 : 0.0) << i;
        EXPECT_EQ(f.holdAt.has_value(), i == 2 || i == 3) << i;
        EXPECT_EQ(f.vanishAt.has_value(), i == 8) << i;
    }
    // Offsets include the 4 junk bytes. A stall with no offset holds after 17 bytes past the junk,
    // one short of the end of sync and header. A vanish with no offset stops halfway through the
    // 300-byte block.
    EXPECT_EQ(frames[1].holdAt, 4u + 17);
    EXPECT_EQ(frames[1].holdSeconds, 60.0);
    EXPECT_EQ(frames[2].holdAt, 4u + 200);
    EXPECT_EQ(frames[7].vanishAt, 4u + 18 + 150);
}

// From frame K on, each frame is the one a run at the new rate would make at
// that second: header, block length and signals; until then, the first rate.
TEST(SimFaults, RateChangeHoldsFromItsFrameOn)
{
    // The changes are given out of frame order, yet each frame takes the rate of the latest change
    // at or before it.
    const FrameConfig cfg =
        withFaults(configWith(20, 3), {{"--rate-change", "5:1"}, {"--rate-change", "3:40"}});
    const auto frames = framesOf(cfg, 6);
    const std::uint8_t want[] = {20, 20, 40, 40, 1, 1};
    for (int i = 0; i < 6; ++i) {
        const auto& f = frames[i];
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(f.rateCode, want[i]);
        EXPECT_EQ(f.bytes.at(f.syncAt + 3 + 5), want[i]);
        // A plain run at this frame's rate, taken to the same frame number, must match byte for
        // byte. That means clock and signals advance as if that rate had held from the start.
        const auto plain = framesOf(configWith(want[i], 3), i + 1)[i];
        EXPECT_EQ(f.bytes, plain.bytes);
    }
}

TEST(SimFaults, ConstantCodePlantsSyncInEverySample)
{
    // The code whose low-byte-first wire form is "HDA", written both ways.
    for (const char* text : {"const:0x414448", "const:4277320"}) {
        FrameConfig cfg = configWith(1, 3);
        cfg.signals[0] = *parseSignal(text);
        const auto frame = FrameEncoder(cfg).next();
        for (int i = 0; i < 5; ++i) {
            // Channel 0 of instant i starts 9 bytes per instant past the prefix, so every instant
            // carries the three sync bytes inside the block.
            const std::size_t at = kPrefix + static_cast<std::size_t>(i) * 9;
            EXPECT_EQ(std::string(frame.begin() + at, frame.begin() + at + 3), "HDA") << i;
        }
    }
}

// ---- when bytes go -------------------------------------------------------------

using Clock = FrameSender::Clock;

// One write as it was issued: its simulated time, the frame number, and the half-open range [from,
// to) of that frame's bytes.
struct Write {
    double at;  // seconds from the start
    std::uint64_t frame;
    std::size_t from, to;
};

// What a run sent: its writes, all bytes in order, the simulated time each frame finished, and
// whether a vanish ended the run.
struct Sending {
    std::vector<Write> writes;
    std::vector<std::uint8_t> bytes;
    std::vector<double> frameDone;
    bool vanished = false;
};

// Drives a sender on a made-up clock, as the simulator does on the real one;
// each write takes no time and takes at most `maxWrite` bytes.
Sending send(const FrameConfig& cfg, bool fast, int frames, std::size_t maxWrite = ~0u)
{
    // Times are kept on the sender's clock type, starting one hour past its zero, and seconds()
    // reports them relative to that start.
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    auto now = t0;
    const auto seconds = [&] { return std::chrono::duration<double>(now - t0).count(); };
    FrameEncoder enc(cfg);
    FrameSender sender(fast);
    sender.restart(now);
    Sending out;
    // The loop runs until enough Done steps have come. The cap of ten million steps turns a sender
    // that never finishes into a failure instead of a hang.
    for (int steps = 0; static_cast<int>(out.frameDone.size()) < frames; ++steps) {
        if (steps > 10'000'000) {
            ADD_FAILURE() << "no end";
            break;
        }
        // Whenever no frame is loaded, the next frame is encoded straight into the sender's own
        // Frame and begun at the current time.
        if (!sender.loaded()) {
            enc.next(sender.frame());
            sender.begin(now);
        }
        const auto step = sender.next(now);
        if (step.kind == FrameSender::Step::Kind::Vanish) {
            out.vanished = true;
            break;
        }
        if (step.kind == FrameSender::Step::Kind::Done) {
            out.frameDone.push_back(seconds());
        } else if (step.kind == FrameSender::Step::Kind::Wait) {
            // Time moves only on Wait, so a wait that is not past now would repeat forever.
            if (step.until <= now) {
                ADD_FAILURE() << "a wait that does not wait, at " << seconds();
                break;
            }
            now = step.until;
        } else {
            // A write may be cut to maxWrite. wrote(n) reports only what was taken, so the sender
            // must offer the rest next time, and its offset must match the step's.
            const std::size_t n = std::min(step.length, maxWrite);
            EXPECT_EQ(step.offset, sender.offset());
            const auto& b = sender.frame().bytes;
            out.bytes.insert(out.bytes.end(), b.begin() + step.offset, b.begin() + step.offset + n);
            out.writes.push_back({seconds(), sender.frame().number, step.offset, step.offset + n});
            sender.wrote(n);
        }
    }
    return out;
}

std::vector<std::uint8_t> concat(const std::vector<Frame>& frames)
{
    std::vector<std::uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

double lineSeconds(std::size_t bytes)
{
    // The seconds the line needs for that many bytes at kLineBytesPerSecond.
    return static_cast<double>(bytes) / kLineBytesPerSecond;
}

const Write& firstWriteOf(const Sending& s, std::uint64_t frame)
{
    for (const auto& w : s.writes)
        if (w.frame == frame) return w;
    // A static placeholder keeps the returned reference valid after the failure is recorded.
    static const Write none{-1, 0, 0, 0};
    ADD_FAILURE() << "frame " << frame << " never written";
    return none;
}

// When the frame's schedule began: a paced first chunk waits for the line.
double startOf(const Sending& s, std::uint64_t frame, bool paced)
{
    const auto& w = firstWriteOf(s, frame);
    // A paced chunk ending at byte `to` goes lineSeconds(to) after the frame's start, so
    // subtracting that gives the start back.
    return paced ? w.at - lineSeconds(w.to) : w.at;
}

TEST(SimSender, EveryFaultKeepsTheBytesInOrder)
{
    // The sets cover no faults, noise with a cut, stalls at the frame's start, default point and
    // end, and a burst. Each set is sent paced and fast, in 7-byte writes and whole steps, and
    // must give exactly the encoder's bytes.
    const std::vector<std::vector<std::pair<std::string, std::string>>> faultSets = {
        {},
        {{"--noise-between", "50"}, {"--cut-frame", "2:30"}},
        {{"--stall", "2:3"}, {"--stall", "3:1:0"}, {"--stall", "4:1:918"}},
        {{"--burst", "2:2:1.5"}},
    };
    for (const auto& faults : faultSets) {
        const FrameConfig cfg = withFaults(configWith(20, 3), faults);
        const auto expected = concat(framesOf(cfg, 5));
        for (const bool fast : {false, true})
            for (const std::size_t maxWrite : {std::size_t{7}, ~std::size_t{0}})
                EXPECT_EQ(send(cfg, fast, 5, maxWrite).bytes, expected)
                    << faults.size() << " faults, fast " << fast << ", writes of " << maxWrite;
    }
}

TEST(SimSender, PacedAtLineSpeedOneFrameASecond)
{
    const auto s = send(configWith(20, 3), false, 3);
    for (const auto& w : s.writes) {
        EXPECT_LE(w.to - w.from, kPacedChunk);
        // Each chunk goes once the line could have carried it, not before.
        EXPECT_NEAR(w.at, static_cast<double>(w.frame - 1) + lineSeconds(w.to), 1e-6)
            << w.frame << "@" << w.from;
    }
    // At rate code 20 with three channels a frame is 918 bytes, so the third frame finishes 2 s
    // plus the line time of 918 bytes after the start.
    EXPECT_NEAR(s.frameDone[2], 2.0 + lineSeconds(918), 1e-6);
}

TEST(SimSender, FastSendsAtOnceInPipeSizedChunks)
{
    const auto s = send(configWith(255, 3), true, 3);
    for (const auto& w : s.writes) {
        EXPECT_LE(w.to - w.from, kFastChunk);
        // Fast sending never waits, so every write is at time 0, and three frames of 18 + 11475 =
        // 11493 bytes go out in full.
        EXPECT_EQ(w.at, 0.0);
    }
    EXPECT_EQ(s.bytes.size(), 3 * (kPrefix + 1275 * 9));
}

TEST(SimSender, StallHoldsAfterItsBytesThenTheScheduleMovesOn)
{
    for (const bool fast : {false, true}) {
        const auto s = send(withFaults(configWith(20, 3), {{"--stall", "2:60"}}), fast, 3);
        const Write* last = nullptr;
        for (const auto& w : s.writes) {
            if (w.frame != 2) continue;
            // No write crosses the stall point, and nothing goes during the stall.
            EXPECT_TRUE(w.to <= 17 || w.from >= 17) << w.from << ".." << w.to;
            if (w.from == 17) {
                ASSERT_NE(last, nullptr);
                EXPECT_EQ(last->to, 17u);
                EXPECT_GE(w.at - last->at, 60.0 - 1e-9) << "fast " << fast;
            }
            last = &w;
        }
        const double frame2 = startOf(s, 2, !fast);
        const double frame3 = startOf(s, 3, !fast);
        // Fast, frame 3 starts right after the 60 s stall. Paced, frame 3's start comes 61 s after
        // frame 2's.
        EXPECT_NEAR(frame3 - frame2, fast ? 60.0 : 61.0, 1e-6);
    }
}

TEST(SimSender, BurstAfterAPauseThenOneASecondAgain)
{
    const FrameConfig cfg = withFaults(configWith(20, 3), {{"--burst", "3:30:5"}});
    const auto s = send(cfg, false, 34);
    // Frames 3 to 32 all go at the same moment, 5 s after frame 2 finished, each in one 918-byte
    // write. Pacing starts again with frame 33, one second later.
    const double pauseEnd = s.frameDone[1] + 5.0;
    for (std::uint64_t k = 3; k <= 32; ++k) {
        const auto& w = firstWriteOf(s, k);
        EXPECT_NEAR(w.at, pauseEnd, 1e-6) << k;
        EXPECT_EQ(w.to - w.from, 918u) << k;  // unpaced: one write a frame
    }
    EXPECT_NEAR(startOf(s, 33, true), pauseEnd + 1.0, 1e-6);
    EXPECT_NEAR(startOf(s, 34, true), pauseEnd + 2.0, 1e-6);
}

TEST(SimSender, VanishStopsAtItsByte)
{
    for (const bool fast : {false, true}) {
        const FrameConfig cfg = withFaults(configWith(20, 3), {{"--vanish", "2:500"}});
        // After frame 1's 918 bytes, five writes of 100 bytes reach offset 500 of frame 2 exactly.
        // Frame 2 never reports Done.
        const auto s = send(cfg, fast, 3, 100);
        EXPECT_TRUE(s.vanished);
        EXPECT_EQ(s.bytes.size(), 918u + 500u);
        EXPECT_EQ(s.frameDone.size(), 1u);
    }
}

TEST(SimSender, RestartedSessionStartsAnUnsentFrameAtOnce)
{
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    FrameEncoder enc(withFaults(configWith(20, 3), {{"--burst", "1:1:2"}}));
    FrameSender sender(false);
    sender.restart(t0);
    enc.next(sender.frame());
    sender.begin(t0);
    // Frame 1 carries a one-frame burst with a 2 s pause, so the first step waits until t0 + 2 s
    // and no byte has gone yet.
    auto step = sender.next(t0);
    ASSERT_EQ(step.kind, FrameSender::Step::Kind::Wait);
    EXPECT_EQ(step.until, t0 + std::chrono::seconds(2));
    EXPECT_FALSE(sender.started());

    // The reader went and came back 10 s later: the frame is still whole and
    // keeps its pause, counted from the new session's start.
    const auto t1 = t0 + std::chrono::seconds(10);
    // Since no byte of the frame was sent, restart counts the pause again from t1, and the first
    // write begins at offset 0.
    sender.restart(t1);
    step = sender.next(t1);
    ASSERT_EQ(step.kind, FrameSender::Step::Kind::Wait);
    EXPECT_EQ(step.until, t1 + std::chrono::seconds(2));
    step = sender.next(step.until);
    ASSERT_EQ(step.kind, FrameSender::Step::Kind::Write);
    EXPECT_EQ(step.offset, 0u);
}

}  // namespace
