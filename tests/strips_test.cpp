#include "display/strips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fakes.h"

namespace kalvex {
namespace {

using testing::FakeGraph;

// Strip charts as after a first header at rate n: the fill starts at 0.
struct Strips {
    explicit Strips(int n, ChannelSet set = ChannelSet::Ch1Ch2Ch3) : n(n), set(set)
    {
        state.blockValues = 3 * n;
        state.stripWritePos = -n;
    }
    // Frame k's values: channel c at instant i is k * 10000 + i + c / 10.
    static double value(int k, int i, int c) { return k * 10000 + i + c / 10.0; }
    void frame()
    {
        ++frames;
        FrameVolts v;
        for (int c = 1; c <= 3; ++c) {
            v.channel(c).resize(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) v.channel(c)[i] = value(frames, i, c);
        }
        if (!afterFill) {
            UpdateStrips(state, set, v, {&cw1, &cw2, &cw3});
            return;
        }
        stripFillStep(state, set, v);
        afterFill();
        stripScrollStep(state, set, v);
        stripDrawStep(state, set, {&cw1, &cw2, &cw3});
    }
    double at(int index, int c = 1) const
    {
        const StripBuffer& s = c == 1 ? state.strip1 : c == 2 ? state.strip2 : state.strip3;
        return s[static_cast<std::size_t>(index)];
    }
    TimeAxis axis() const
    {
        return {static_cast<int>(cw1.timeMinimum), static_cast<int>(cw1.timeMaximum)};
    }

    int n;
    ChannelSet set;
    int frames = 0;
    // Run between the fill and the scroll step, when set.
    std::function<void()> afterFill;
    MonitorState state = testing::startedState();
    FakeGraph cw1, cw2, cw3;
};

TEST(Strips, FillsThenScrollsAtRate100)
{
    Strips s(100);
    for (int k = 1; k <= 9; ++k) {
        s.frame();
        EXPECT_EQ(s.state.stripCount, 100 * k - 1);
        EXPECT_EQ(s.axis(), (TimeAxis{100 * k - 1 - 999, 100 * k - 1}));
    }
    EXPECT_EQ(s.at(0), Strips::value(1, 0, 1));
    EXPECT_EQ(s.at(899, 3), Strips::value(9, 99, 3));
    EXPECT_TRUE(std::isnan(s.at(900)));

    // Frame 10 crosses: it fills 900..999, then scrolls in the same frame.
    const MonitorState before = s.state;
    s.frame();
    EXPECT_EQ(s.state.stripCount, 999);
    EXPECT_EQ(s.axis(), (TimeAxis{0, 999}));
    for (int j = 0; j <= 798; ++j) EXPECT_EQ(s.at(j), before.strip1[j + 100]) << j;
    for (int i = 0; i <= 98; ++i) EXPECT_EQ(s.at(800 + i), Strips::value(10, i, 1)) << "twice";
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s.at(899 + i), Strips::value(10, i, 1));
    EXPECT_EQ(s.at(999), Strips::value(10, 99, 1));

    const MonitorState tenth = s.state;
    s.frame();
    EXPECT_EQ(s.state.stripCount, 999);
    EXPECT_EQ(s.state.stripWritePos, 900);
    for (int j = 0; j <= 898; ++j) EXPECT_EQ(s.at(j), tenth.strip1[j + 100]) << j;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s.at(899 + i, 2), Strips::value(11, i, 2));
    EXPECT_EQ(s.at(999), tenth.strip1[999]);

    // A longer window fills again right after the last filled block.
    s.state.timeWindow = 1099;
    s.frame();
    EXPECT_EQ(s.state.stripWritePos, 1000);
    EXPECT_EQ(s.state.stripCount, 1099);
    EXPECT_EQ(s.axis(), (TimeAxis{0, 1099}));
    EXPECT_EQ(s.at(1098), Strips::value(12, 99, 1));
    EXPECT_EQ(s.at(1099), Strips::value(12, 99, 1)) << "filled there, left by the scroll";
}

// A shorter window mid-run: the next frame scrolls within the new window, its
// newest sample at timeWindow - 1, and the entries from timeWindow up, no
// longer shown, keep what they held.
TEST(Strips, LoweringTheWindowScrollsWithinItAndLeavesTheRestAlone)
{
    struct Case {
        int rate, window, frames, lowered;
    };
    const Case cases[] = {
        {100, 1999, 25, 999},  // scrolling already
        {100, 1999, 5, 299},   // still filling, and already past the new window
        {1275, 1999, 3, 299},  // a block longer than the new window
        {1, 999, 1200, 299},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.window << " -> " << c.lowered);
        Strips s(c.rate);
        s.state.timeWindow = c.window;
        for (int k = 0; k < c.frames; ++k) s.frame();
        const MonitorState before = s.state;
        s.state.timeWindow = c.lowered;
        s.frame();
        for (int ch = 1; ch <= 3; ++ch) {
            const StripBuffer& old = ch == 1   ? before.strip1
                                     : ch == 2 ? before.strip2
                                               : before.strip3;
            EXPECT_EQ(s.at(c.lowered - 1, ch), Strips::value(s.frames, c.rate - 1, ch));
            const int kept = std::max(0, c.lowered - c.rate);
            for (int j = 0; j < kept; ++j)
                ASSERT_EQ(s.at(j, ch), old[static_cast<std::size_t>(j + c.rate)]) << ch << " " << j;
            for (int j = kept; j < c.lowered; ++j)
                ASSERT_EQ(s.at(j, ch), Strips::value(s.frames, c.rate - c.lowered + j, ch))
                    << ch << " " << j;
            for (int j = c.lowered; j < kStripLength; ++j) {
                const double was = old[static_cast<std::size_t>(j)];
                ASSERT_TRUE(std::isnan(was) ? std::isnan(s.at(j, ch)) : s.at(j, ch) == was)
                    << ch << " " << j;
            }
        }
        EXPECT_EQ(s.state.stripCount, before.stripCount) << "no fill above the window";
    }
}

TEST(Strips, EachGraphGetsBothTimeBoundsThenTheWholeBuffer)
{
    Strips s(100);
    s.frame();
    for (const FakeGraph* g : {&s.cw1, &s.cw2, &s.cw3}) {
        EXPECT_EQ(g->ops, (std::vector<std::string>{"tmin -900", "tmax 99", "plot"}));
        ASSERT_EQ(g->plotted.size(), std::size_t{kStripLength});
    }
    EXPECT_EQ(s.cw2.plotted[5], Strips::value(1, 5, 2));
    EXPECT_TRUE(std::isnan(s.cw3.plotted[100])) << "never written: not drawn";
}

TEST(Strips, OneInstantPerFrameScrollsFirstAtFrameWindowPlusOne)
{
    Strips s(1);
    s.state.timeWindow = 299;
    for (int k = 1; k <= 299; ++k) s.frame();
    EXPECT_EQ(s.state.stripCount, 298);
    EXPECT_EQ(s.axis(), (TimeAxis{-1, 298}));
    EXPECT_EQ(s.at(298), Strips::value(299, 0, 1));
    s.frame();
    EXPECT_EQ(s.state.stripCount, 299);
    EXPECT_EQ(s.axis(), (TimeAxis{0, 299}));
    EXPECT_EQ(s.at(298), Strips::value(300, 0, 1));
    EXPECT_EQ(s.at(0), Strips::value(2, 0, 1));
}

TEST(Strips, OnlyTheCarriedChannelsAreWrittenAndDrawn)
{
    Strips one(5, ChannelSet::Ch1Only);
    Strips two(5, ChannelSet::Ch1Ch2);
    for (int k = 0; k < 300; ++k) {
        one.frame();
        two.frame();
    }
    EXPECT_EQ(one.cw1.plots, 300);
    EXPECT_EQ(one.cw2.plots + one.cw3.plots, 0);
    EXPECT_TRUE(one.cw2.ops.empty() && one.cw3.ops.empty());
    EXPECT_EQ(two.cw2.plots, 300);
    EXPECT_TRUE(two.cw3.ops.empty());
    for (int j = 0; j < kStripLength; ++j) {
        EXPECT_TRUE(std::isnan(one.at(j, 2)) && std::isnan(one.at(j, 3))) << j;
        EXPECT_TRUE(std::isnan(two.at(j, 3))) << j;
    }
}

// Rates and windows beyond what the buffers hold: writes past 1999 are
// dropped, and an append that would start below 0 keeps the newest samples.
TEST(Strips, BlocksLongerThanTheWindowOrThanTheBufferStayInside)
{
    struct Case {
        int rate, window, frames;
    };
    const Case cases[] = {
        {300, 1999, 9},                   // the seventh fill would write 1800..2099
        {1275, 999, 4},                   // the first frame already passes the window
        {300, 299, 4},                    // rate above the shortest window
        {1275, 299, 4}, {1275, 1999, 5},  // fills reach 2549 before the first scroll
    };
    for (const Case& c : cases) {
        Strips s(c.rate);
        s.state.timeWindow = c.window;
        for (int k = 1; k <= c.frames; ++k) {
            s.frame();
            const TimeAxis axis = s.axis();
            if (s.state.stripCount < c.window) {
                EXPECT_EQ(s.at(s.state.stripCount), Strips::value(k, c.rate - 1, 1));
                continue;
            }
            EXPECT_EQ(axis, (TimeAxis{0, c.window}));
            // The newest sample is one before the right edge, and the window
            // ends with this frame's samples in order.
            const int shown = std::min(c.rate, c.window);
            for (int i = 0; i < shown; ++i)
                EXPECT_EQ(s.at(c.window - shown + i), Strips::value(k, c.rate - shown + i, 1))
                    << c.rate << "/" << c.window << " frame " << k << " i " << i;
        }
        EXPECT_EQ(s.state.stripCount, s.state.stripWritePos + c.rate - 1) << "axes still follow";
    }
}

// Each strip holds values only of its own channel's frames that came, never
// garbage. The strips lie side by side in the record, so a write past one
// lands in its neighbour, where no sanitizer sees it, and the scroll may cover
// it again: checked after each step.
void expectOnlyOwnValues(const Strips& s, int rate, int frame)
{
    for (int c = 1; c <= 3; ++c) {
        for (int j = 0; j < kStripLength; ++j) {
            const double v = s.at(j, c);
            if (std::isnan(v)) continue;
            ASSERT_GE(v, 10000.0) << "strip" << c << " " << j;
            ASSERT_LT(v, (frame + 1) * 10000.0) << "strip" << c << " " << j;
            const double tenths = std::round((v - std::floor(v)) * 10);
            ASSERT_EQ(tenths, c) << "a channel-" << tenths << " value in strip" << c << " at " << j
                                 << ", rate " << rate << ", frame " << frame;
        }
    }
    ASSERT_EQ(s.state.removeDc, 1) << "the field after strip3 changed";
    ASSERT_EQ(s.state.dateDay, 0) << "the field before strip1 changed";
}

TEST(Strips, NoRateAndWindowTouchesAnEntryOutsideTheBuffer)
{
    // Every rate the header can give, each against the extreme windows and
    // a window changed mid-run.
    for (int code = 0; code <= 255; ++code) {
        const int rate = code == 0 ? 1 : 5 * code;
        SCOPED_TRACE(rate);
        Strips s(rate);
        s.afterFill = [&] { expectOnlyOwnValues(s, rate, s.frames); };
        for (int k = 1; k <= 8; ++k) {
            s.state.timeWindow = (k % 3 == 1) ? 1999 : (k % 3 == 2 ? 299 : 999);
            s.frame();
            ASSERT_LE(s.axis().maximum - s.axis().minimum, 1999);
            expectOnlyOwnValues(s, rate, k);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace kalvex
