// The drum's parts without Qt: the filter against the analytic Butterworth
// magnitude, the envelope store, the feed's runs, the rows' times, and the
// archive read back from files of libmseed's own making.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "archive/sds.h"
#include "drum/archive.h"
#include "drum/butterworth.h"
#include "drum/envelope.h"
#include "drum/layout.h"
#include "drum/trace_feed.h"
#include "tests/mseed_writer.h"
#include "tests/scratch_dir.h"

namespace kalvex::drum {
namespace {

using testing::ScratchDir;

// Parses a UTC text for test setup; a text parseUtc rejects is reported as a non-fatal failure
// naming that text, so the test goes on and the later checks show what followed from it.
std::int64_t utc(const char* text)
{
    std::int64_t t = 0;
    EXPECT_TRUE(parseUtc(text, t)) << text;
    return t;
}

// --- the filter ---

struct ResponseCase {
    // A filter text in parseFilter's syntax; every instance below must parse, since the tests
    // dereference the resulting spec.
    const char* filter;
    // Samples per second; frequencies are taken as fractions of it, so fractions below 0.5 stay
    // under Nyquist.
    double rate;
};

class FilterResponse : public ::testing::TestWithParam<ResponseCase> {};

// Sweeps frequencies geometrically from 0.001 of the rate by a factor of 1.2 while below 0.5,
// about 34 points, and holds the designed sections' magnitude to the closed-form Butterworth value
// within 1e-9.
TEST_P(FilterResponse, SectionsMatchTheAnalyticMagnitude)
{
    const auto spec = *parseFilter(GetParam().filter).spec;
    const Butterworth f(spec, GetParam().rate);
    ASSERT_TRUE(f.valid());
    for (double frac = 0.001; frac < 0.5; frac *= 1.2) {
        const double hz = frac * GetParam().rate;
        EXPECT_NEAR(f.magnitude(hz), butterworthMagnitude(spec, GetParam().rate, hz), 1e-9)
            << hz << " Hz";
    }
}

TEST_P(FilterResponse, SinesComeThroughAtTheAnalyticAmplitude)
{
    // Through step(), not the coefficients: a fault in the running form
    // shows here even when the design is right.
    const auto spec = *parseFilter(GetParam().filter).spec;
    const double rate = GetParam().rate;
    for (double frac : {0.003, 0.02, 0.05, 0.1, 0.2, 0.3}) {
        Butterworth f(spec, rate);
        const double hz = frac * rate;
        // Runs 40 periods of the lower of the tone and the low corner; for lowpass specs low is 0,
        // so it is the tone alone. Example: highpass:1 at 100 sps with frac 0.003 gives hz 0.3, so
        // n = 40*100/0.3 = 13333 samples.
        const int n = static_cast<int>(40 * rate / std::min(hz, spec.low > 0 ? spec.low : hz));
        // The output's sine and cosine parts over its settled half.
        double s = 0, c = 0;
        for (int k = 0; k < n; ++k) {
            const double phase = 2 * std::numbers::pi * hz * k / rate;
            const double y = f.step(std::sin(phase));
            // The first half is dropped so the filter's start-up transient does not bias the
            // amplitude.
            if (k < n / 2) continue;
            s += y * std::sin(phase);
            c += y * std::cos(phase);
        }
        // Correlating with sine and cosine: for an output A·sin(phase+φ) over N samples the sums
        // are about N·A/2·cos φ and N·A/2·sin φ, so 2·hypot/N gives A; N = n - n/2 is the count
        // summed, 6667 for n = 13333.
        const double amplitude = 2 * std::hypot(s, c) / (n - n / 2);
        // The looser 0.01 bound allows for a window that holds no whole number of cycles and for
        // what is left of the transient.
        EXPECT_NEAR(amplitude, butterworthMagnitude(spec, rate, hz), 0.01) << hz << " Hz";
    }
}

// Three designs at 100 sps, a bandpass at 1275 sps and a very low highpass at 20 sps; for the
// last, frac 0.003 gives 0.06 Hz, so n = 40*20/0.05 = 16000.
INSTANTIATE_TEST_SUITE_P(Designs, FilterResponse,
                         ::testing::Values(ResponseCase{"highpass:1", 100},
                                           ResponseCase{"lowpass:5", 100},
                                           ResponseCase{"bandpass:0.5:8", 100},
                                           ResponseCase{"bandpass:1:20", 1275},
                                           ResponseCase{"highpass:0.05", 20}));

TEST(Filter, CornersAreThreeDecibelsDownAndRollOffAtFourPoles)
{
    const double rate = 100;
    const Butterworth lp(*parseFilter("lowpass:5").spec, rate);
    // 1/sqrt(2) in magnitude is the 3 dB point, so the corner given in the text is where the
    // response is half power.
    EXPECT_NEAR(lp.magnitude(5), 1 / std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(lp.magnitude(0.01), 1, 1e-6);
    // Four poles: an octave past the corner is 1/sqrt(1 + 2^8) down, bar the warping.
    EXPECT_NEAR(lp.magnitude(10), 1 / std::sqrt(1 + 256.0), 0.01);
    const Butterworth hp(*parseFilter("highpass:1").spec, rate);
    EXPECT_NEAR(hp.magnitude(1), 1 / std::sqrt(2.0), 1e-9);
    // The highpass, one octave below its corner, falls as far as the lowpass does one octave
    // above; the tighter 1e-3 fits 0.5 Hz lying far below Nyquist at 100 sps, where warping is
    // smaller than at 10 Hz.
    EXPECT_NEAR(hp.magnitude(0.5), 1 / std::sqrt(1 + 256.0), 1e-3);
}

// settle() primes the state for a constant input, so the very first step already gives the steady
// output: the input 5000 for a lowpass, 0 for highpass and bandpass, which block DC; ASSERT stops
// at the first sample that misses.
TEST(Filter, SettledOnARunsFirstSampleThereIsNoStep)
{
    for (const char* text : {"highpass:1", "lowpass:5", "bandpass:0.5:8"}) {
        const auto spec = *parseFilter(text).spec;
        Butterworth f(spec, 100);
        f.settle(5000);
        const double dc = spec.kind == FilterKind::Lowpass ? 5000 : 0;
        for (int k = 0; k < 200; ++k) ASSERT_NEAR(f.step(5000), dc, 1e-6) << text << " at " << k;
    }
}

TEST(Filter, CornersPastNyquist)
{
    // At 1 sps Nyquist is 0.5 Hz, so a 1 Hz highpass corner cannot be designed and the filter
    // reports itself invalid.
    EXPECT_FALSE(Butterworth(*parseFilter("highpass:1").spec, 1).valid());
    // A lowpass above Nyquist passes everything rather than failing at 1 sps.
    const Butterworth lp(*parseFilter("lowpass:5").spec, 1);
    EXPECT_TRUE(lp.valid());
    EXPECT_TRUE(lp.passesAll());
}

TEST(Filter, Parsing)
{
    struct Case {
        const char* text;
        bool ok;
        // Kind, low corner, high corner, in that order: a highpass fills only low and a lowpass
        // only high.
        FilterSpec spec;
    };
    const Case cases[] = {
        {"none", true, {}},
        {"highpass:0.5", true, {FilterKind::Highpass, 0.5, 0}},
        {"lowpass:10", true, {FilterKind::Lowpass, 0, 10}},
        {"bandpass:1:20", true, {FilterKind::Bandpass, 1, 20}},
        {"bandpass:20:1", false, {}},
        {"bandpass:1", false, {}},
        {"highpass:", false, {}},
        {"highpass:-1", false, {}},
        {"highpass:1Hz", false, {}},
        {"lowpass:nan", false, {}},
        {"notch:50", false, {}},
        {"", false, {}},
        {"none:1", false, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseFilter(c.text);
        EXPECT_EQ(parsed.spec.has_value(), c.ok) << c.text;
        // Each accepted text must come back unchanged from filterText, including "none" for the
        // empty spec.
        if (c.ok && parsed.spec) {
            EXPECT_EQ(*parsed.spec, c.spec) << c.text;
            EXPECT_EQ(filterText(*parsed.spec), c.text);
        }
        // Each rejected text must carry a message, not just an empty spec.
        if (!c.ok) {
            EXPECT_FALSE(parsed.error.empty()) << c.text;
        }
    }
}

// --- the envelope ---

// One run of counts into a fresh envelope over a minute from t0, unfiltered.
struct RunSpec {
    double offset;  // seconds after t0
    // Samples per second for this run.
    double rate;
    std::vector<std::int32_t> counts;
};

struct EnvelopeCase {
    const char* name;
    std::vector<RunSpec> runs;
    // Bounds are truncated to whole microseconds after scaling by kMicros.
    double from, to;  // seconds after t0: the span asked for
    // data says whether any sample, or the line joining two, reaches the span; saturated says
    // whether a count at kCountMin or kCountMax does.
    bool data, saturated;
    // The span's bounds, compared only when data is true.
    float lo, hi;
};

// n copies of v with one sample at index at replaced by spike; a spike of 0 places nothing, and at
// must be below n when a spike is given.
std::vector<std::int32_t> flat(std::size_t n, std::int32_t v, std::size_t at = 0,
                               std::int32_t spike = 0)
{
    std::vector<std::int32_t> c(n, v);
    if (spike != 0) c[at] = spike;
    return c;
}

class EnvelopeCases : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeCases, SpanHoldsWhatTheSamplesSay)
{
    const auto& c = GetParam();
    const std::int64_t t0 = utc("2026-12-15T12:00:00");
    Envelope env(t0, 60 * kMicros);
    TraceFeed feed(env, {});
    for (const auto& r : c.runs)
        feed.add(t0 + static_cast<std::int64_t>(r.offset * kMicros), r.rate, r.counts);
    const Span s = env.span(t0 + static_cast<std::int64_t>(c.from * kMicros),
                            t0 + static_cast<std::int64_t>(c.to * kMicros));
    EXPECT_EQ(s.data, c.data);
    EXPECT_EQ(s.saturated, c.saturated);
    if (c.data) {
        EXPECT_FLOAT_EQ(s.lo, c.lo);
        EXPECT_FLOAT_EQ(s.hi, c.hi);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, EnvelopeCases,
    ::testing::Values(
        // One sample of 1275 a second, in the middle of the span, survives.
        EnvelopeCase{"spike",
                     {{0, 1275, flat(1275 * 10, 10, 1275 * 5 + 333, 90000)}},
                     5,
                     5.5,
                     true,
                     false,
                     10,
                     90000},
        EnvelopeCase{"spike_not_in_the_next_bin",
                     {{0, 1275, flat(1275 * 10, 10, 1275 * 5 + 100, 90000)}},
                     5.5,
                     6,
                     true,
                     false,
                     10,
                     10},
        // Ten seconds with no sample between two runs.
        EnvelopeCase{
            "gap", {{0, 100, flat(1000, 1)}, {20, 100, flat(1000, 2)}}, 11, 19, false, false, 0, 0},
        EnvelopeCase{"after_the_gap",
                     {{0, 100, flat(1000, 1)}, {20, 100, flat(1000, 2)}},
                     20,
                     21,
                     true,
                     false,
                     2,
                     2},
        // 1 sps: the bins between two samples hold the line joining them.
        EnvelopeCase{"one_sps_joined", {{0, 1, {0, 400, 0}}}, 0.5, 0.75, true, false, 200, 300},
        EnvelopeCase{"one_sps_not_past_its_end", {{0, 1, {0, 400, 0}}}, 2.5, 3, false, false, 0, 0},
        EnvelopeCase{"saturated_high",
                     {{0, 100, flat(100, 0, 50, kCountMax)}},
                     0,
                     1,
                     true,
                     true,
                     0,
                     kCountMax},
        EnvelopeCase{"saturated_low",
                     {{0, 100, flat(100, 0, 50, kCountMin)}},
                     0,
                     1,
                     true,
                     true,
                     kCountMin,
                     0},
        EnvelopeCase{"just_below_the_limit_is_not",
                     {{0, 100, flat(100, 0, 50, kCountMax - 1)}},
                     0,
                     1,
                     true,
                     false,
                     0,
                     kCountMax - 1},
        // A rate change: each run at its own rate, 100 sps then 20 sps, joined.
        EnvelopeCase{"rate_change_first",
                     {{0, 100, flat(500, 7)}, {5, 20, flat(100, 9)}},
                     4.75,
                     5,
                     true,
                     false,
                     7,
                     9},
        EnvelopeCase{"rate_change_second",
                     {{0, 100, flat(500, 7)}, {5, 20, flat(100, 9)}},
                     9.5,
                     9.75,
                     true,
                     false,
                     9,
                     9},
        EnvelopeCase{"rate_change_ends_at_its_own_rate",
                     {{0, 100, flat(500, 7)}, {5, 20, flat(100, 9)}},
                     10.25,
                     11,
                     false,
                     false,
                     0,
                     0},
        // Outside the window: kept out, no crash.
        EnvelopeCase{"before_and_after",
                     {{-30, 1, flat(20, 3)}, {70, 1, flat(20, 3)}},
                     0,
                     60,
                     false,
                     false,
                     0,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Envelope, ADayCostsTheSameAtAnyRate)
{
    Envelope day(0, 86400 * kMicros);
    // The envelope is sized from its time span alone, with no rate given, and a day must fit in 3
    // MB.
    EXPECT_LE(day.bytes(), 3'000'000u);
}

TEST(Envelope, MovingTheStartForgetsWhatFallsOut)
{
    const std::int64_t t0 = utc("2026-12-15T12:00:00");
    Envelope env(t0, 120 * kMicros);
    TraceFeed feed(env, {});
    // 1200 samples at 10 sps fill the whole two minutes with 5.
    feed.add(t0, 10, flat(1200, 5));
    EXPECT_DOUBLE_EQ(env.mean(t0, t0 + 60 * kMicros), 5);
    // The window now runs from t0+60 s to t0+180 s; the first minute is dropped and reads as empty
    // with a mean of 0.
    env.moveStart(t0 + 60 * kMicros);
    EXPECT_FALSE(env.span(t0, t0 + 60 * kMicros).data);
    EXPECT_EQ(env.mean(t0, t0 + 60 * kMicros), 0);
    // The slots freed hold the minute that comes next, not the old one.
    feed.add(t0 + 120 * kMicros, 10, flat(600, 9));
    // The minute past the old end lands in the freed slots and reads back as 9, while the kept
    // middle minute still reads 5.
    EXPECT_DOUBLE_EQ(env.mean(t0 + 120 * kMicros, t0 + 180 * kMicros), 9);
    EXPECT_DOUBLE_EQ(env.mean(t0 + 60 * kMicros, t0 + 120 * kMicros), 5);
    const Span s = env.span(t0 + 120 * kMicros, t0 + 180 * kMicros);
    EXPECT_TRUE(s.data);
    EXPECT_FLOAT_EQ(s.lo, 9);
}

// A row's level is kept from one redraw to the next: whatever reaches its
// bins in between must show, not the level kept.
struct LevelChange {
    const char* name;
    // Fills the envelope before the level of the minute from t0 is read, and so kept.
    void (*before)(Envelope&, std::int64_t t0);
    // Changes the envelope after that first read; the second read must see it.
    void (*change)(Envelope&, std::int64_t t0);
    double was, now;  // the level of the minute from t0
};

// Adds one unsaturated value every tenth of a second, straight into the envelope with no feed or
// filter; 30 seconds make 300 adds.
void samples(Envelope& env, std::int64_t from, double seconds, float value)
{
    for (std::int64_t t = from; t < from + static_cast<std::int64_t>(seconds * kMicros);
         t += kMicros / 10)
        env.add(t, value, false);
}

TEST(Envelope, AKeptLevelFollowsWhatChangesUnderIt)
{
    const LevelChange cases[] = {
        {"the row goes on", [](Envelope& e, std::int64_t t0) { samples(e, t0, 30, 10); },
         [](Envelope& e, std::int64_t t0) { samples(e, t0 + 30 * kMicros, 40, 50); }, 10, 50},
        {"a sample into the bin the level last saw",
         [](Envelope& e, std::int64_t t0) { e.add(t0 + kMicros, 10, false); },
         [](Envelope& e, std::int64_t t0) { e.add(t0 + kMicros + kMicros / 10, 30, false); }, 10,
         20},
        // The line to the next row's first sample crosses into this row's last bin.
        {"the line from the next row",
         [](Envelope& e, std::int64_t t0) { e.add(t0 + 59'900'000, 0, false); },
         [](Envelope& e, std::int64_t t0) { e.add(t0 + 60'100'000, 1000, false); }, 0, 250},
        {"cleared", [](Envelope& e, std::int64_t t0) { samples(e, t0, 30, 10); },
         [](Envelope& e, std::int64_t) { e.clear(); }, 10, 0},
        {"moved on past its start", [](Envelope& e, std::int64_t t0) { samples(e, t0, 30, 10); },
         [](Envelope& e, std::int64_t t0) { e.moveStart(t0 + 30 * kMicros); }, 10, 0},
    };
    const std::int64_t t0 = utc("2026-12-15T12:00:00");
    const std::int64_t minute = 60 * kMicros;
    for (const LevelChange& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting a minute before t0 and spanning three gives the minute from t0 a neighbour on
        // each side, so the case joined from the next row has somewhere to land.
        Envelope env(t0 - minute, 3 * minute);
        c.before(env, t0);
        // This read is the one whose level gets kept.
        EXPECT_NEAR(env.level(t0, t0 + minute), c.was, 1e-3);
        c.change(env, t0);
        EXPECT_NEAR(env.level(t0, t0 + minute), c.now, 1e-3);
    }
    // A range of the same start and another end is not the one kept.
    Envelope env(t0, 2 * minute);
    samples(env, t0, 10, 10);
    samples(env, t0 + 10 * kMicros, 50, 50);
    // Ten seconds of 10 then fifty of 50: the minute's level is 50, where a plain mean would be
    // (10*10 + 50*50)/60, about 43.3.
    EXPECT_NEAR(env.level(t0, t0 + minute), 50, 1e-3);
    // Same start, shorter end: must be computed afresh as 10, not answered with the 50 kept for
    // the whole minute.
    EXPECT_NEAR(env.level(t0, t0 + 10 * kMicros), 10, 1e-3);
}

TEST(TraceFeed, ARecordSeenAgainDrawsNothingTwiceAndTheLineGoesOn)
{
    const std::int64_t t0 = utc("2026-12-15T12:00:00");
    Envelope env(t0, 60 * kMicros);
    TraceFeed feed(env, {});
    // 1000 samples at 100 sps cover t0 to t0+10 s.
    feed.add(t0, 100, flat(1000, 1));
    // Covers 5 s to 15 s: the first 500 samples repeat what is held and the last 500 are new.
    feed.add(t0 + 5 * kMicros, 100, flat(1000, 1));  // half again, half new
    // Covers 5 s to 7 s, all 200 already held; repeats total 500 + 200 = 700, new samples 1000 +
    // 500 = 1500, one unbroken run, and the next expected time t0+15 s.
    feed.add(t0 + 5 * kMicros, 100, flat(200, 1));   // wholly again
    EXPECT_EQ(feed.counts().runs, 1u);
    EXPECT_EQ(feed.counts().repeated, 700u);
    EXPECT_EQ(feed.counts().samples, 1500u);
    EXPECT_EQ(feed.nextTime(), t0 + 15 * kMicros);
}

TEST(TraceFeed, AFilteredGapStartsTheFilterAfresh)
{
    // A highpass settled at each run's start draws an offset's jump as no step.
    const std::int64_t t0 = utc("2026-12-15T12:00:00");
    Envelope env(t0, 60 * kMicros);
    TraceFeed feed(env, *parseFilter("highpass:1").spec);
    feed.add(t0, 100, flat(1000, 100));
    // Starts ten seconds after the first run ends, so the feed opens a second run and settles the
    // filter again on 50000.
    feed.add(t0 + 20 * kMicros, 100, flat(1000, 50000));
    EXPECT_EQ(feed.counts().runs, 2u);
    const Span s = env.span(t0, t0 + 60 * kMicros);
    // Both offsets, 100 and 50000, vanish entirely, with no step at either run's start.
    EXPECT_NEAR(s.lo, 0, 1e-3);
    EXPECT_NEAR(s.hi, 0, 1e-3);
}

// --- rows ---

TEST(Rows, BeginOnWholeRowsAndTheLastHoldsTheEnd)
{
    // The end time, row length in minutes, hours shown, the expected first and last row starts,
    // and the row count.
    struct Case {
        const char* end;
        int minutes, hours;
        const char* first;
        const char* last;
        int count;
    };
    // Row count is hours*60/minutes. With 15-minute rows over 24 h, 96 rows; an end at 12:07:30
    // makes the last row start 12:00 and the first 95*15 min earlier, 12:15 the day before. An end
    // exactly at 12:00 is exclusive, so the last row starts at 11:45.
    const Case cases[] = {
        {"2026-12-15T12:07:30", 15, 24, "2026-12-14T12:15:00", "2026-12-15T12:00:00", 96},
        {"2026-12-15T12:00:00", 15, 24, "2026-12-14T12:00:00", "2026-12-15T11:45:00", 96},
        {"2026-12-15T00:00:01", 60, 2, "2026-12-14T23:00:00", "2026-12-15T00:00:00", 2},
        {"2026-12-15T12:07:30", 5, 1, "2026-12-15T11:10:00", "2026-12-15T12:05:00", 12},
        {"2026-12-15T12:07:30", 30, 1, "2026-12-15T11:30:00", "2026-12-15T12:00:00", 2},
    };
    for (const auto& c : cases) {
        const Rows rows = Rows::make(utc(c.end), c.minutes, c.hours);
        EXPECT_EQ(rows.count, c.count) << c.end;
        EXPECT_EQ(utcText(rows.first()), c.first) << c.end;
        EXPECT_EQ(utcText(rows.lastStart()), c.last) << c.end;
        // The last microsecond before the end falls in the last row, and the one before the first
        // row is -1.
        EXPECT_EQ(rows.rowOf(utc(c.end) - 1), rows.count - 1) << c.end;
        EXPECT_EQ(rows.rowOf(rows.first() - 1), -1);
    }
}

TEST(Rows, TimesAndLabels)
{
    // Each bad text breaks one rule: a space for the T, month 13, 30 February, hour 24, a trailing
    // Z, or no date at all.
    for (const char* bad : {"2026-12-15 12:00:00", "2026-13-15T12:00:00", "2026-02-30T12:00:00",
                            "2026-12-15T24:00:00", "2026-12-15T12:00:00Z", "yesterday"}) {
        std::int64_t t = 0;
        EXPECT_FALSE(parseUtc(bad, t)) << bad;
    }
    EXPECT_EQ(clockText(utc("2026-12-15T23:45:00")), "23:45");
    // An offset in seconds appends the local clock, wrapping past midnight either way: 23:45 plus
    // an hour is 00:45, 00:15 minus five hours is 19:15.
    EXPECT_EQ(clockText(utc("2026-12-15T23:45:00"), 3600), "23:45 (00:45)");
    EXPECT_EQ(clockText(utc("2026-12-15T00:15:00"), -5 * 3600), "00:15 (19:15)");
}

TEST(Rows, TheScaleFollowsTheDayNotItsLoudestMinute)
{
    const std::int64_t end = utc("2026-12-15T12:00:00");
    const Rows rows = Rows::make(end, 15, 1);
    Envelope env(rows.first(), rows.span());
    TraceFeed feed(env, {});
    // An hour at 10 sps: 36000 samples alternating ±100.
    std::vector<std::int32_t> counts(3600 * 10);
    for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = (k % 2) ? 100 : -100;
    // A 20 s burst of ±1,000,000 starting 2000 s in must not set the scale, which stays within 1
    // of 100/kPercentileShare.
    for (std::size_t k = 0; k < 200; ++k) counts[20000 + k] = (k % 2) ? 1'000'000 : -1'000'000;
    feed.add(rows.first(), 10, counts);
    EXPECT_NEAR(autoScale(env, rows), 100 / kPercentileShare, 1);
    Envelope empty(rows.first(), rows.span());
    // With no data the scale is 0.
    EXPECT_EQ(autoScale(empty, rows), 0);
    // A saturated minute moves a row's mean far; its level stays with the quiet part.
    Envelope stuck(rows.first(), rows.span());
    TraceFeed stuckFeed(stuck, {});
    std::vector<std::int32_t> level(9000, 40);
    // 9000 samples at 10 sps fill one 15-minute row; samples 3000 to 3599 are one minute pinned at
    // kCountMax.
    std::fill(level.begin() + 3000, level.begin() + 3600, kCountMax);
    stuckFeed.add(rows.first(), 10, level);
    EXPECT_NEAR(stuck.level(rows.first(), rows.first() + rows.rowMicros), 40, 1e-3);
    EXPECT_GT(stuck.mean(rows.first(), rows.first() + rows.rowMicros), 500000);
}

// --- the archive ---

std::string dayFile(const std::string& root, const char* channel, const char* when)
{
    // Builds the SDS day-file path for station HILL1, location 00 and the channel on when's day,
    // and creates its directories so a writer can open it.
    const std::string path = record::sdsPath(root, "XX", "HILL1", "00", channel, utc(when));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
}

// Gathers what the archive reader passes on: each run's start and rate, and the total count of
// samples.
struct Collected {
    std::vector<std::int64_t> starts;
    std::vector<double> rates;
    std::size_t samples = 0;
    RunSink sink()
    {
        // Captures this, so the Collected must outlive every call through the sink.
        return [this](std::int64_t s, double r, std::span<const std::int32_t> c) {
            starts.push_back(s);
            rates.push_back(r);
            samples += c.size();
        };
    }
};

TEST(Archive, ACorruptRecordIsSkippedAndCountedAndTheRestRead)
{
    quietMseed();
    ScratchDir dir;
    const std::string path = dayFile(dir.path(), "EHZ", "2026-12-15T00:00:00");
    // 20000 samples at 100 sps starting 11:00, split into records of libmseed's making.
    auto records = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T11:00:00", 100,
                                         std::vector<std::int32_t>(20000, 3));
    ASSERT_GT(records.size(), 4u);
    const std::size_t whole = records.size();
    // Record 2 loses its start, so it is not recognised as miniSEED.
    std::memset(records[2].data(), 'x', 64);         // not miniSEED at all
    // Record 3 keeps its first 64 bytes and has the other 448 of its 512 overwritten, so its
    // header may read but its data should not decode.
    std::memset(records[3].data() + 64, 0x55, 448);  // a header, data that does not decode
    ASSERT_TRUE(testing::writeRecords(path, records));
    Collected got;
    const auto counts =
        readArchive(dir.path(), *StreamId::parse("XX.HILL1.00.EHZ"), utc("2026-12-15T10:00:00"),
                    utc("2026-12-15T12:00:00"), got.sink());
    EXPECT_EQ(counts.files, 1);
    EXPECT_GE(counts.corrupt, 1u);
    // One or two records count as corrupt, but every record is either read or counted, and
    // corruption is not reported as a file error.
    EXPECT_LE(counts.corrupt, 2u);
    EXPECT_EQ(counts.records + counts.corrupt, whole);
    EXPECT_TRUE(counts.error.empty());
}

TEST(Archive, HoursAcrossMidnightAndARateChange)
{
    ScratchDir dir;
    // The 14th's file: an hour at 100 sps, 360000 samples from 23:00 up to midnight.
    ASSERT_TRUE(testing::writeMseed(dayFile(dir.path(), "EHZ", "2026-12-14T00:00:00"), "HILL1",
                                    "EHZ", "2026-12-14T23:00:00", 100,
                                    std::vector<std::int32_t>(360000, 1)));
    // The 15th's file: an hour at 50 sps, 180000 samples from midnight.
    ASSERT_TRUE(testing::writeMseed(dayFile(dir.path(), "EHZ", "2026-12-15T00:00:00"), "HILL1",
                                    "EHZ", "2026-12-15T00:00:00", 50,
                                    std::vector<std::int32_t>(180000, 2)));
    Collected got;
    const auto counts =
        readArchive(dir.path(), *StreamId::parse("XX.HILL1.00.EHZ"), utc("2026-12-14T23:30:00"),
                    utc("2026-12-15T00:30:00"), got.sink());
    EXPECT_EQ(counts.files, 2);
    EXPECT_EQ(counts.corrupt, 0u);
    ASSERT_FALSE(got.starts.empty());
    // Records wholly before the hour (less a minute for the filter) are not decoded.
    EXPECT_GE(got.starts.front(), utc("2026-12-14T23:28:00"));
    EXPECT_EQ(got.rates.front(), 100);
    EXPECT_EQ(got.rates.back(), 50);
    // Into a drum: one line joined across midnight and the rate's change.
    const Rows rows = Rows::make(utc("2026-12-15T00:30:00"), 15, 1);
    Envelope env(rows.first(), rows.span());
    TraceFeed feed(env, {});
    readArchive(
        dir.path(), *StreamId::parse("XX.HILL1.00.EHZ"), rows.first(), rows.end,
        [&](std::int64_t s, double r, std::span<const std::int32_t> c) { feed.add(s, r, c); });
    for (std::int64_t t = rows.first(); t < rows.end; t += kMinuteMicros)
        EXPECT_TRUE(env.span(t, t + kMinuteMicros).data) << utcText(t);
    EXPECT_EQ(feed.counts().runs, 2u);
}

TEST(Archive, AGrowingDayFileIsReadOnFromWhereItWasLeft)
{
    ScratchDir dir;
    const std::string path = dayFile(dir.path(), "EHZ", "2026-12-15T00:00:00");
    const auto records = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T11:00:00", 100,
                                               std::vector<std::int32_t>(20000, 3));
    ASSERT_GT(records.size(), 3u);
    // Two whole records and the start of a third, as a writer leaves it.
    std::vector<std::vector<char>> part(records.begin(), records.begin() + 2);
    part.push_back(std::vector<char>(records[2].begin(), records[2].begin() + 100));
    ASSERT_TRUE(testing::writeRecords(path, part));
    Collected got;
    const std::int64_t from = utc("2026-12-15T10:00:00"), to = utc("2026-12-15T12:00:00");
    const auto first = readDayFile(path, 0, from, to, got.sink());
    EXPECT_EQ(first.counts.records, 2u);
    EXPECT_EQ(first.counts.corrupt, 0u);
    // The first read stops at the end of the two whole records, 1024 bytes; the torn tail is
    // neither read nor counted corrupt.
    EXPECT_EQ(first.offset, 1024u);
    ASSERT_TRUE(testing::writeRecords(path, records));
    // Resumes from 1024 in the full file: the remaining records arrive, and the samples total
    // exactly 20000, none read twice or skipped.
    const auto second = readDayFile(path, first.offset, from, to, got.sink());
    EXPECT_EQ(second.counts.records, records.size() - 2);
    EXPECT_EQ(second.counts.corrupt, 0u);
    EXPECT_EQ(got.samples, 20000u);
}

TEST(Archive, StreamsFoundAndTheVerticalChosen)
{
    ScratchDir dir;
    for (const char* channel : {"EHE", "EHN", "EHZ"})
        ASSERT_TRUE(testing::writeMseed(dayFile(dir.path(), channel, "2026-12-15T00:00:00"),
                                        "HILL1", channel, "2026-12-15T11:00:00", 100,
                                        std::vector<std::int32_t>(500, 1)));
    // Three streams, with EHE listed first.
    const auto streams = listStreams(dir.path());
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].text(), "XX.HILL1.00.EHE");
    EXPECT_EQ(firstVertical(streams)->text(), "XX.HILL1.00.EHZ");
    // A missing root gives no streams, and an empty list gives no vertical.
    EXPECT_TRUE(listStreams(dir.path() + "/none").empty());
    EXPECT_FALSE(firstVertical({}).has_value());
    // Rejected: only three parts, an empty station, a space inside the station, an empty channel;
    // an empty location is accepted.
    for (const char* bad : {"XX.HILL1.EHZ", "XX..00.EHZ", "XX.HILL 1.00.EHZ", "XX.HILL1.00."})
        EXPECT_FALSE(StreamId::parse(bad).has_value()) << bad;
    EXPECT_EQ(StreamId::parse("XX.HILL1..EHZ")->location, "");
}

TEST(Archive, AFileThatCannotBeOpenedSaysWhy)
{
    ScratchDir dir;
    const std::string path = dayFile(dir.path(), "EHZ", "2026-12-15T00:00:00");
    ASSERT_TRUE(testing::writeMseed(path, "HILL1", "EHZ", "2026-12-15T11:00:00", 100,
                                    std::vector<std::int32_t>(500, 1)));
    std::filesystem::permissions(path, std::filesystem::perms::none);
    // A reader that can still open the file cannot show the failure, so the test is skipped.
    if (::access(path.c_str(), R_OK) == 0) GTEST_SKIP() << "root reads every file";
    Collected got;
    const auto counts =
        readArchive(dir.path(), *StreamId::parse("XX.HILL1.00.EHZ"), utc("2026-12-15T10:00:00"),
                    utc("2026-12-15T12:00:00"), got.sink());
    // The error carries the system's reason for the failed open.
    EXPECT_NE(counts.error.find("Permission denied"), std::string::npos) << counts.error;
}

}  // namespace
}  // namespace kalvex::drum
