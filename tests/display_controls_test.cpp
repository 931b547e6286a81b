/*
 * Checks the display controls' zoom and time-window helpers and the click handlers built on them.
 * zoomedOut and zoomedIn return a doubled or halved value range, or nothing once a limit is
 * reached. The time-window steps clamp to fixed bounds. The click handlers apply these to each
 * FakeGraph, whose ops list records in order the calls made on it. autoscaleClicked also drives
 * the zoom buttons through an enable callback.
 */
#include "display/display_controls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fakes.h"

namespace kalvex {
namespace {

using testing::FakeGraph;

// Applies zoom again and again until it refuses, collecting each range. The cap of 20 stops a zoom
// that never refuses from looping forever.
std::vector<ValueRange> repeated(std::optional<ValueRange> (*zoom)(ValueRange), ValueRange from)
{
    std::vector<ValueRange> seen;
    for (auto r = zoom(from); r && seen.size() < 20; r = zoom(*r)) seen.push_back(*r);
    return seen;
}

TEST(DisplayControls, ZoomSequencesStopAtTheirLimits)
{
    // Zooming out from ±12 gives ±24, then ±48; the minimum of -48 is not above -42, so the next
    // step is refused. Zooming in halves down to ±0.1875, whose minimum is not below -0.2.
    EXPECT_EQ(repeated(zoomedOut, {-12, 12}), (std::vector<ValueRange>{{-24, 24}, {-48, 48}}));
    EXPECT_EQ(
        repeated(zoomedIn, {-12, 12}),
        (std::vector<ValueRange>{
            {-6, 6}, {-3, 3}, {-1.5, 1.5}, {-0.75, 0.75}, {-0.375, 0.375}, {-0.1875, 0.1875}}));
}

TEST(DisplayControls, ZoomLooksAtEachBoundStrictly)
{
    struct Case {
        ValueRange from;
        std::optional<ValueRange> out, in;
    };
    // Zooming out is refused when the minimum is at or under -42 or the maximum at or over 42.
    // Zooming in is refused when the minimum is at or over -0.2 or the maximum at or under 0.2.
    // Each bound scales on its own, so -2..10 goes out to -4..20.
    const Case cases[] = {
        {{-2, 10}, ValueRange{-4, 20}, ValueRange{-1, 5}},
        {{-50, 40}, std::nullopt, ValueRange{-25, 20}},  // minimum not above -42
        {{-41.9, 41.9}, ValueRange{-83.8, 83.8}, ValueRange{-20.95, 20.95}},
        {{-42, 10}, std::nullopt, ValueRange{-21, 5}},
        {{-10, 42}, std::nullopt, ValueRange{-5, 21}},
        {{-0.2, 5}, ValueRange{-0.4, 10}, std::nullopt},  // minimum not below -0.2
        {{-5, 0.2}, ValueRange{-10, 0.4}, std::nullopt},
        {{1, 5}, ValueRange{2, 10}, std::nullopt},  // an axis wholly above zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zoomedOut(c.from), c.out) << c.from.minimum << ".." << c.from.maximum;
        EXPECT_EQ(zoomedIn(c.from), c.in) << c.from.minimum << ".." << c.from.maximum;
    }
}

TEST(DisplayControls, TimeWindowMovesInHundredsBetween299And1999)
{
    // Starting at 999, each step moves 100 and holds at 299 below and 1999 above; the last entry
    // of each list shows the hold.
    std::vector<int> down{999}, up{999};
    for (int i = 0; i < 8; ++i) down.push_back(shorterTimeWindow(down.back()));
    for (int i = 0; i < 11; ++i) up.push_back(longerTimeWindow(up.back()));
    EXPECT_EQ(down, (std::vector<int>{999, 899, 799, 699, 599, 499, 399, 299, 299}));
    EXPECT_EQ(up, (std::vector<int>{999, 1099, 1199, 1299, 1399, 1499, 1599, 1699, 1799, 1899, 1999,
                                    1999}));
    MonitorState s = testing::startedState();
    timeShorterClicked(s);
    EXPECT_EQ(s.timeWindow, 899);
    timeLongerClicked(s);
    timeLongerClicked(s);
    EXPECT_EQ(s.timeWindow, 1099);
}

TEST(DisplayControls, AutoscaleUntickedFixesTwelveVoltsAndEnablesZoom)
{
    FakeGraph cw1, cw2, cw3;
    std::vector<std::string> order;
    const auto enable = [&](bool on) { order.push_back(on ? "enable" : "disable"); };
    cw2.valueMin = -3;  // zoomed before: unticking forgets it
    cw2.valueMax = 3;

    // Unticking sets every graph to 12 and then -12, in that order, and turns off its autoscale.
    // It calls enable once and drops cw2's earlier ±3.
    autoscaleClicked(false, {&cw1, &cw2, &cw3}, enable);
    EXPECT_EQ(order, std::vector<std::string>{"enable"});
    for (const FakeGraph* g : {&cw1, &cw2, &cw3}) {
        EXPECT_EQ(g->ops, (std::vector<std::string>{"vmax 12", "vmin -12"}));
        EXPECT_FALSE(g->autoscale);
    }

    autoscaleClicked(true, {&cw1, &cw2, &cw3}, enable);
    EXPECT_EQ(order, (std::vector<std::string>{"enable", "disable"}));
    for (const FakeGraph* g : {&cw1, &cw2, &cw3}) EXPECT_TRUE(g->autoscale);
}

TEST(DisplayControls, ZoomButtonsActOnEachGraphOnItsOwn)
{
    FakeGraph cw1, cw2, cw3;
    cw1.valueMin = -12, cw1.valueMax = 12;
    cw2.valueMin = -48, cw2.valueMax = 48;  // at the outer limit
    cw3.valueMin = -2, cw3.valueMax = 10;
    // cw2 at ±48 is past the outer limit and receives no calls, while the other graphs change.
    zoomOutClicked({&cw1, &cw2, &cw3});
    EXPECT_EQ(cw1.ops, (std::vector<std::string>{"vmax 24", "vmin -24"}));
    EXPECT_TRUE(cw2.ops.empty());
    EXPECT_EQ(cw3.valueMin, -4);
    EXPECT_EQ(cw3.valueMax, 20);

    // Zooming in from the new values takes cw1 from 24 to 12, cw2 from 48 to 24, and cw3 from
    // -4..20 to -2..10.
    zoomInClicked({&cw1, &cw2, &cw3});
    EXPECT_EQ(cw1.valueMax, 12);
    EXPECT_EQ(cw2.valueMax, 24);
    EXPECT_EQ(cw3.valueMin, -2);
}

}  // namespace
}  // namespace kalvex
