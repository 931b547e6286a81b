// The spectrum analyser over graphs that record what they are given, with the
// real FFTW transform; and the transform itself against a direct DFT.
#include "dsp/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "frame/frame_pipeline.h"
#include "platform/fftw_transform.h"

namespace kalvex {
namespace {

// The history length; the comments below take it as 2048, and half of it, 1024, is the number of
// bins drawn.
constexpr int N = kHistoryLength;

// A Graph that copies every plotted vector and counts every axis call; with a shared log, each
// plot also appends the graph's name, recording the order across graphs.
class RecordingGraph final : public Graph {
public:
    explicit RecordingGraph(std::string name = {}, std::vector<std::string>* log = nullptr)
        : name_(std::move(name)), log_(log)
    {
    }
    void plot(std::span<const double> values) override
    {
        plots.emplace_back(values.begin(), values.end());
        if (log_) log_->push_back(name_);
    }
    void setTimeMinimum(double) override { ++axisWrites; }
    void setTimeMaximum(double) override { ++axisWrites; }
    void setValueMaximum(double) override { ++axisWrites; }
    void setValueMinimum(double) override { ++axisWrites; }
    double valueMaximum() const override { return 0.0; }
    double valueMinimum() const override { return 0.0; }
    void setValueAutoscale() override { ++axisWrites; }

    std::vector<std::vector<double>> plots;
    int axisWrites = 0;

private:
    std::string name_;
    std::vector<std::string>* log_;
};

// Members are built in declaration order, so the graphs and the transform exist before the
// analyser that is handed them; InitSpectra runs before any test calls UpdateSpectra.
struct Rig {
    Rig() { analyser.InitSpectra(); }
    RecordingGraph cw4, cw5, cw6;
    FftwTransform transform{N};
    SpectrumAnalyser analyser{{&cw4, &cw5, &cw6}, transform};

    const History& history(int c) const
    {
        const SpectrumState& s = analyser.state();
        // Channel 1 or 2 picks its own history; any other value picks channel 3's.
        return c == 1 ? s.specIn1 : c == 2 ? s.specIn2 : s.specIn3;
    }
    const RecordingGraph& graph(int c) const { return c == 1 ? cw4 : c == 2 ? cw5 : cw6; }
};

// Channels 1 to 3 each get n values from value(c, j), j counting from 0.
FrameVolts block(int n, const std::function<double(int c, int j)>& value)
{
    FrameVolts v;
    for (int c = 1; c <= 3; ++c)
        for (int j = 0; j < n; ++j) v.channel(c).push_back(value(c, j));
    return v;
}

std::vector<double> asVector(const History& h)
{
    return {h.begin(), h.end()};
}

// The last 2048 entries of `sequence`, or all of it padded with zeros.
std::vector<double> lastOrPadded(const std::vector<double>& sequence)
{
    // Long enough already: its last N entries, exactly what a full history should hold.
    if (sequence.size() >= std::size_t{N}) return {sequence.end() - N, sequence.end()};
    std::vector<double> h = sequence;
    h.resize(N, 0.0);
    return h;
}

// Instant j of channel c's k-th block; never 0, so a 0 in a history is a
// start zero or the 20th block's gap.
double taken(int c, int k, int j)
{
    // For c 2, k 3, j 4 this gives 20030005; values stay distinct while j is below 10^4 and k
    // below 1000, and each is exact in a double.
    return c * 1e7 + k * 1e4 + j + 1;
}

// Blocks of 100 or more instants, instants 100 and up carrying values that
// must never reach a history.
class WholeBlocks : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Spectrum, WholeBlocks, ::testing::Values(100, 200, 1275),
                         [](const auto& info) { return "rate" + std::to_string(info.param); });

TEST_P(WholeBlocks, HistoriesTakeInstants0To99AndDrawFromThe20thFrame)
{
    const int n = GetParam();
    Rig rig;
    // Per channel, the sequence the histories end on: 47 zeros, b1..b20, one
    // zero, b20 again, b21, ...
    std::vector<double> sequence[4];
    // The histories start with 47 zeros ahead of the first block.
    for (int c = 1; c <= 3; ++c) sequence[c].assign(47, 0.0);

    for (int k = 1; k <= 41; ++k) {
        rig.analyser.UpdateSpectra(
            block(n, [k](int c, int j) { return j < 100 ? taken(c, k, j) : -taken(c, k, j); }));
        for (int c = 1; c <= 3; ++c) {
            for (int j = 0; j < 100; ++j) sequence[c].push_back(taken(c, k, j));
            // At frame 20 the expected sequence takes the block, a zero, and the block again; the
            // trace at frame 20 below shows where each lands.
            if (k != 20) continue;
            sequence[c].push_back(0.0);
            for (int j = 0; j < 100; ++j) sequence[c].push_back(taken(c, k, j));
        }
        const SpectrumState& s = rig.analyser.state();
        SCOPED_TRACE("frame " + std::to_string(k));
        if (k < 20) {
            // Fill count 47 + 100k with the write position 100 behind: frame 1 gives 147 and 47,
            // frame 19 gives 1947 and 1847.
            EXPECT_EQ(s.specFillCount, 47 + 100 * k);
            EXPECT_EQ(s.specWritePos, -53 + 100 * k);
        } else {
            // From frame 20 on, both stay at 2047 and 1947.
            EXPECT_EQ(s.specFillCount, 2047);
            EXPECT_EQ(s.specWritePos, 1947);
        }
        for (int c = 1; c <= 3; ++c) {
            const History& h = rig.history(c);
            ASSERT_EQ(asVector(h), lastOrPadded(sequence[c])) << "channel " << c;
            const RecordingGraph& g = rig.graph(c);
            // One plot per frame from frame 20: 1 at frame 20, 22 at frame 41; no axis call is
            // ever made.
            ASSERT_EQ(g.plots.size(), std::size_t(std::max(0, k - 19)));
            EXPECT_EQ(g.axisWrites, 0);
            if (k < 20) {
                // Before frame 20 the 47 start zeros and everything from 1947 up are still zero.
                for (int i = 0; i <= 46; ++i) ASSERT_EQ(h[i], 0.0) << i;
                for (int i = 1947; i < N; ++i) ASSERT_EQ(h[i], 0.0) << i;
                continue;
            }
            const std::vector<double>& drawn = g.plots.back();
            // N/2 bins drawn; bins 1010 to 1023 are 0 on every frame while bins 0 and 1009 are
            // positive.
            ASSERT_EQ(drawn.size(), 1024u);
            for (int b = 1010; b < 1024; ++b) EXPECT_EQ(drawn[b], 0.0) << "bin " << b;
            EXPECT_GT(drawn[0], 0.0);
            EXPECT_GT(drawn[1009], 0.0);
        }

        if (k == 20) {
            for (int c = 1; c <= 3; ++c) {
                const History& h = rig.history(c);
                // Traced: after frame 19 the sequence has 47 + 1900 = 1947 entries, and frame 20
                // adds 100 + 1 + 100 to reach 2148, so the window drops the first 100, the 47
                // zeros and instants 0 to 52 of block 1; blocks 2 to 19 then sit at 47..1846,
                // block 20 at 1847..1946, the zero at 1947, and block 20 again from 1948.
                for (int i = 0; i <= 46; ++i) EXPECT_EQ(h[i], taken(c, 1, 53 + i));
                for (int i = 47; i < 1847; ++i)
                    EXPECT_EQ(h[i], taken(c, 2 + (i - 47) / 100, (i - 47) % 100));
                for (int j = 0; j < 100; ++j) {
                    EXPECT_EQ(h[1847 + j], taken(c, 20, j));
                    EXPECT_EQ(h[1948 + j], taken(c, 20, j));
                }
                EXPECT_EQ(h[1947], 0.0);
            }
        }
        // By frame 40 the sequence has 2148 + 2000 = 4148 entries and the window starts at 2100,
        // instant 52 of the second copy of block 20, so the zero and the first copy are gone and
        // all N values differ.
        if (k == 40) {
            for (int c = 1; c <= 3; ++c) {
                const History& h = rig.history(c);
                EXPECT_EQ(std::set<double>(h.begin(), h.end()).size(), std::size_t{N});
                EXPECT_EQ(h[0], taken(c, 20, 52));
                EXPECT_EQ(h[N - 1], taken(c, 40, 99));
            }
        }
    }
}

// Every channel gets the same values, so the three spectra drawn each frame must be equal bit for
// bit.
TEST(Spectrum, IdenticalVoltsDrawIdenticalSpectra)
{
    Rig rig;
    for (int k = 1; k <= 25; ++k) {
        rig.analyser.UpdateSpectra(block(100, [k](int, int j) { return std::sin(k * 0.37 + j); }));
        ASSERT_EQ(rig.cw4.plots.size(), std::size_t(std::max(0, k - 19)));
        if (k < 20) continue;
        EXPECT_EQ(rig.cw4.plots.back(), rig.cw5.plots.back()) << k;
        EXPECT_EQ(rig.cw4.plots.back(), rig.cw6.plots.back()) << k;
    }
}

// Once the history is 2048 consecutive instants (frame 40 on), a sine at an
// exact bin b of amplitude A peaks at b with N/2 x A, a constant c has N x c
// in bin 0, and every other bin is 0 up to rounding.
TEST(Spectrum, ExactBinsPeakWithTheUnnormalisedAmplitude)
{
    struct Channel {
        int bin;
        double amplitude;
        double expected;
    };
    // Entry 0 is empty so channels index by c. Expected peaks: 2048/2 × 0.5 = 512 at bin 64, 2048
    // × 0.25 = 512 at bin 0, and 2048/2 × 2 = 2048 at bin 1009.
    const Channel channels[4] = {{},
                                 {64, 0.5, N / 2 * 0.5},
                                 {0, 0.25, N * 0.25},  // constant, as with DC removal off
                                 {1009, 2.0, N / 2 * 2.0}};
    const auto value = [&](int c, long t) {
        const Channel& ch = channels[c];
        if (ch.bin == 0) return ch.amplitude;
        // t % N leaves the cosine unchanged, since dropping whole multiples of N shifts the phase
        // by whole periods, and it keeps the argument small.
        return ch.amplitude * std::cos(2 * std::numbers::pi * ch.bin * (t % N) / N);
    };
    Rig rig;
    for (int k = 1; k <= 40; ++k)
        rig.analyser.UpdateSpectra(
            block(100, [&](int c, int j) { return value(c, (k - 1) * 100L + j); }));
    for (int c = 1; c <= 3; ++c) {
        const std::vector<double>& drawn = rig.graph(c).plots.back();
        for (int b = 0; b < 1024; ++b) {
            const double want = b == channels[c].bin ? channels[c].expected : 0.0;
            EXPECT_NEAR(drawn[b], want, 1e-9) << "channel " << c << " bin " << b;
        }
    }
}

// Fewer than 100 instants: every instant is taken, the histories fill from
// index 47 through 2047 and then shift, and spectra start with the block that
// fills index 2047.
struct ShortCase {
    // The first frame whose fill reaches 2048: for n 5, 400 frames give 47 + 2000 = 2047 and frame
    // 401 gives 2052; for n 95, 21 frames give 2042 and frame 22 gives 2137.
    int n;
    int firstDrawnFrame;
};
class ShortBlocks : public ::testing::TestWithParam<ShortCase> {};
INSTANTIATE_TEST_SUITE_P(Spectrum, ShortBlocks,
                         ::testing::Values(ShortCase{1, 2001}, ShortCase{5, 401},
                                           ShortCase{95, 22}),
                         [](const auto& info) { return "n" + std::to_string(info.param.n); });

TEST_P(ShortBlocks, EveryInstantOnceInOrderAfterTheStartZeros)
{
    const auto [n, firstDrawnFrame] = GetParam();
    Rig rig;
    std::vector<double> sequence[4];
    for (int c = 1; c <= 3; ++c) sequence[c].assign(47, 0.0);
    long instant = 0;
    // Past the frame where the start zeros are shifted out.
    const int frames = firstDrawnFrame + 48 / n + 3;
    for (int k = 1; k <= frames; ++k) {
        const long base = instant;
        rig.analyser.UpdateSpectra(block(n, [&](int c, int j) { return c * 1e7 + base + j + 1; }));
        instant += n;
        for (int c = 1; c <= 3; ++c)
            for (int j = 0; j < n; ++j) sequence[c].push_back(c * 1e7 + base + j + 1);

        const SpectrumState& s = rig.analyser.state();
        const bool full = k >= firstDrawnFrame;
        // Unlike whole blocks, the fill ends at 2048 here; the write position stays 100 behind
        // either way.
        EXPECT_EQ(s.specFillCount, full ? 2048 : 47 + k * n) << k;
        EXPECT_EQ(s.specWritePos, s.specFillCount - 100) << k;
        for (int c = 1; c <= 3; ++c) {
            ASSERT_EQ(asVector(rig.history(c)), lastOrPadded(sequence[c]))
                << "frame " << k << " channel " << c;
            ASSERT_EQ(rig.graph(c).plots.size(), std::size_t(full ? k - firstDrawnFrame + 1 : 0))
                << "frame " << k;
        }
    }
    const History& last = rig.history(1);
    // All N values distinct: the start zeros are gone and no instant was written twice.
    EXPECT_EQ(std::set<double>(last.begin(), last.end()).size(), std::size_t{N});
}

// Choosing another port whose digitizer runs at another rate mixes block
// sizes in one history; every write stays inside the histories.
TEST(Spectrum, BlocksOfAnotherSizeCarryOnWhereTheFillStands)
{
    const auto shortBlock = [](int k) {
        return block(5, [k](int c, int j) { return taken(c, k, j); });
    };
    // Negated instants, so the 100-instant block is told apart from the short blocks around it.
    const auto wholeBlock = block(100, [](int c, int j) { return -taken(c, 1, j); });

    {
        SCOPED_TRACE("room for a whole block: it fills on from there");
        Rig rig;
        // 200 blocks of 5 after the 47 zeros: 1047.
        for (int k = 1; k <= 200; ++k) rig.analyser.UpdateSpectra(shortBlock(k));
        ASSERT_EQ(rig.analyser.state().specFillCount, 1047);
        const History before = rig.history(2);
        // 1047 + 100 = 1147 still fits, so the block lands at 1047..1146 and nothing is drawn.
        rig.analyser.UpdateSpectra(wholeBlock);
        EXPECT_EQ(rig.analyser.state().specFillCount, 1147);
        EXPECT_EQ(rig.analyser.state().specWritePos, 1047);
        History expected = before;
        for (int j = 0; j < 100; ++j) expected[1047 + j] = -taken(2, 1, j);
        EXPECT_EQ(rig.history(2), expected);
        EXPECT_TRUE(rig.cw4.plots.empty());
    }
    {
        SCOPED_TRACE("no room for a whole block: filling ends, the block is shifted in");
        Rig rig;
        // 390 × 5 + 47 = 1997; another 100 would pass 2047.
        for (int k = 1; k <= 390; ++k) rig.analyser.UpdateSpectra(shortBlock(k));
        ASSERT_EQ(rig.analyser.state().specFillCount, 1997);
        std::array<History, 4> before{};
        for (int c = 1; c <= 3; ++c) before[c] = rig.history(c);
        rig.analyser.UpdateSpectra(wholeBlock);
        EXPECT_EQ(rig.analyser.state().specFillCount, 2047);
        EXPECT_EQ(rig.analyser.state().specWritePos, 1947);
        for (int c = 1; c <= 3; ++c) {
            History expected{};
            // The old history moved down by 100 and the block placed at 1948..2047; index 1947
            // takes old entry 2047, still zero because the fill stood at 1997.
            std::copy(before[c].begin() + 100, before[c].end(), expected.begin());
            for (int j = 0; j < 100; ++j) expected[1948 + j] = -taken(c, 1, j);
            EXPECT_EQ(rig.history(c), expected) << "channel " << c;
            // Filling has ended, so this block draws a spectrum.
            EXPECT_EQ(rig.graph(c).plots.size(), 1u);
        }
    }
}

// Through the frame: one or two channels never reach the analyser, and with
// three the spectra are drawn before the time graphs.
TEST(Spectrum, OnlyThreeChannelFramesReachTheAnalyser)
{
    // Each channel set gets fresh graphs, transform, analyser and state.
    for (ChannelSet set : {ChannelSet::Ch1Ch2, ChannelSet::Ch1Only, ChannelSet::Ch1Ch2Ch3}) {
        const int carried = channelCount(set);
        SCOPED_TRACE(carried);
        std::vector<std::string> log;
        RecordingGraph cw1("CW1", &log), cw2("CW2", &log), cw3("CW3", &log);
        RecordingGraph cw4("CW4", &log), cw5("CW5", &log), cw6("CW6", &log);
        FftwTransform transform(N);
        SpectrumAnalyser analyser({&cw4, &cw5, &cw6}, transform);
        analyser.InitSpectra();
        MonitorState state = testing::startedState();
        state.blockValues = 300;
        FramePipeline pipeline(state, {&cw1, &cw2, &cw3}, &analyser);
        for (int k = 1; k <= 20; ++k) {
            // The log is cleared every frame, so the order checked is frame 20's alone.
            log.clear();
            pipeline.run(testing::pattern(3 * carried * 100, static_cast<std::uint8_t>(k)), set);
        }
        const SpectrumState& s = analyser.state();
        if (carried < 3) {
            EXPECT_TRUE(cw4.plots.empty() && cw5.plots.empty() && cw6.plots.empty());
            // Untouched: the state still holds its start values, 47 and −53, and all four
            // histories, specZeros included, are zero.
            EXPECT_EQ(s.specFillCount, 47);
            EXPECT_EQ(s.specWritePos, -53);
            for (const History* h : {&s.specIn1, &s.specIn2, &s.specIn3, &s.specZeros})
                EXPECT_EQ(*h, History{});
        } else {
            const std::vector<std::string> order{"CW4", "CW5", "CW6", "CW1", "CW2", "CW3"};
            EXPECT_EQ(log, order);
            EXPECT_EQ(cw4.axisWrites + cw5.axisWrites + cw6.axisWrites, 0);
        }
    }
}

// A direct O(N^2) DFT, its twiddles indexed exactly.
void directDft(const History& re, const History& im, History& outRe, History& outIm)
{
    // Twiddles computed once; (k × j) % N picks each exactly, and k × j stays under 2047² ≈ 4.2
    // million, well inside int.
    std::vector<std::complex<double>> twiddle(N);
    for (int m = 0; m < N; ++m) twiddle[m] = std::polar(1.0, -2 * std::numbers::pi * m / N);
    for (int k = 0; k < N; ++k) {
        std::complex<double> sum = 0.0;
        for (int j = 0; j < N; ++j) sum += std::complex(re[j], im[j]) * twiddle[(k * j) % N];
        outRe[k] = sum.real();
        outIm[k] = sum.imag();
    }
}

class Planning : public ::testing::TestWithParam<FftwTransform::Planning> {};
INSTANTIATE_TEST_SUITE_P(FftwTransform, Planning,
                         ::testing::Values(FftwTransform::Planning::Estimate,
                                           FftwTransform::Planning::Measure),
                         [](const auto& info) {
                             return info.param == FftwTransform::Planning::Estimate ? "Estimate"
                                                                                    : "Measure";
                         });

TEST_P(Planning, MatchesADirectDftBinForBin)
{
    // A fixed seed, so every run checks the same input.
    std::mt19937 random(2048);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    History re, im, wantRe, wantIm, gotRe, gotIm;
    for (int j = 0; j < N; ++j) {
        re[j] = uniform(random);
        im[j] = uniform(random);
    }
    directDft(re, im, wantRe, wantIm);
    FftwTransform transform(N, GetParam());
    // Twice: the plan is reused.
    for (int round = 0; round < 2; ++round) {
        // Fresh copies each round, so the second round starts from the same inputs whatever the
        // first did to them.
        History inRe = re, inIm = im;
        transform.dft(inRe, inIm, gotRe, gotIm);
        double worst = 0.0;
        for (int k = 0; k < N; ++k)
            worst =
                std::max({worst, std::abs(gotRe[k] - wantRe[k]), std::abs(gotIm[k] - wantIm[k])});
        // The worst absolute difference over all bins, real and imaginary parts alike.
        EXPECT_LT(worst, 1e-10) << "round " << round;
    }
}

// A transform of another size would run past the histories on every frame.
TEST(Spectrum, RefusesATransformOfAnotherSize)
{
    RecordingGraph cw4, cw5, cw6;
    // Half the size and one past it must both be refused at construction.
    for (int points : {N / 2, N + 1}) {
        FftwTransform transform(points);
        EXPECT_THROW(SpectrumAnalyser({&cw4, &cw5, &cw6}, transform), std::invalid_argument)
            << points;
    }
}

}  // namespace
}  // namespace kalvex
