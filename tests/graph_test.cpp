// QcpGraph on a real QCustomPlot widget (offscreen platform).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QSignalSpy>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "platform/qcp_graph.h"

// Declared at global scope beside QCPRange so that gtest finds it by argument-dependent lookup.
// Failed range comparisons then print as [lower, upper].
void PrintTo(const QCPRange& range, std::ostream* out)
{
    *out << "[" << range.lower << ", " << range.upper << "]";
}

namespace kalvex {
namespace {

// Non-finite inputs for the cases below. The graph stores infinities as NaN and leaves all of them
// out of fits.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct Point {
    double key;
    double value;
};

// Copies the trace's key and value pairs in the container's order, for plain indexed comparison.
std::vector<Point> points(const QcpGraph& graph)
{
    std::vector<Point> result;
    const auto data = graph.trace()->data();
    for (auto it = data->constBegin(); it != data->constEnd(); ++it)
        result.push_back({it->key, it->value});
    return result;
}

// NaN never compares equal to itself, so two NaNs are treated as the same value here.
bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The trace must hold element i at key i, with NaN where the value is NaN.
void expectTrace(const QcpGraph& graph, const std::vector<double>& values)
{
    // Size is checked with ASSERT first, so the indexed loop below never reads past either vector.
    const std::vector<Point> actual = points(graph);
    ASSERT_EQ(actual.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(actual[i].key, double(i)) << "at " << i;
        EXPECT_TRUE(same(actual[i].value, values[i]))
            << "at " << i << ": " << actual[i].value << " vs " << values[i];
    }
}

// Runs pending events. Queued replots of the widget happen only here.
void flushEvents()
{
    QCoreApplication::processEvents();
}

class GraphTest : public ::testing::Test {
protected:
    // A graph with no parent widget and the default look.
    QcpGraph graph{nullptr, GraphLook{}};
};

// --- Start state -----------------------------------------------------------

TEST_F(GraphTest, StartsAutoscalingOverZeroToTenWithNoTrace)
{
    EXPECT_TRUE(graph.timeAutoscale());
    EXPECT_TRUE(graph.valueAutoscale());
    // With no plot yet, both axes show 0 to 10 and both autoscale flags are on.
    EXPECT_EQ(graph.timeRange(), QCPRange(0, 10));
    EXPECT_EQ(graph.valueRange(), QCPRange(0, 10));
    EXPECT_EQ(graph.valueMinimum(), 0.0);
    EXPECT_EQ(graph.valueMaximum(), 10.0);
    EXPECT_TRUE(graph.trace()->data()->isEmpty());
}

// --- Autoscale fit ---------------------------------------------------------

struct FitCase {
    std::string name;
    std::vector<double> values;
    QCPRange time;
    QCPRange value;
};
// Prints only the case name, so failures stay short.
void PrintTo(const FitCase& c, std::ostream* out)
{
    *out << c.name;
}

class GraphFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(GraphFit, FitsBothAxesToTheFiniteEntries)
{
    const FitCase& c = GetParam();
    QcpGraph graph(nullptr, GraphLook{});
    // The plot fits each axis to the finite entries only. For nan_at_edges_and_inside, finite keys
    // 1, 3 and 4 give a time range of 1 to 4 and values -2 to 7. In the single_point case, value 4
    // at key 1 gives time -4 to 6 and value -1 to 9.
    graph.plot(c.values);
    EXPECT_EQ(graph.timeRange(), c.time);
    EXPECT_EQ(graph.valueRange(), c.value);
    EXPECT_EQ(graph.valueMinimum(), c.value.lower);
    EXPECT_EQ(graph.valueMaximum(), c.value.upper);
    EXPECT_TRUE(graph.timeAutoscale());
    EXPECT_TRUE(graph.valueAutoscale());
}

// A flat trace or a single point keeps the 0..10 width, centred on the data.
INSTANTIATE_TEST_SUITE_P(
    Data, GraphFit,
    ::testing::Values(FitCase{"ramp", {1, 2, 3, 4}, {0, 3}, {1, 4}},
                      FitCase{"negative", {-3, -8, -1}, {0, 2}, {-8, -1}},
                      FitCase{
                          "nan_at_edges_and_inside", {nan, 5, nan, -2, 7, nan}, {1, 4}, {-2, 7}},
                      FitCase{"infinities_ignored", {1, inf, -inf, 3}, {0, 3}, {1, 3}},
                      FitCase{"flat", {3, 3, 3}, {0, 2}, {-2, 8}},
                      FitCase{"single_point", {nan, 4, nan}, {-4, 6}, {-1, 9}},
                      FitCase{"only_nan_keeps_range", {nan, nan}, {0, 10}, {0, 10}},
                      FitCase{"empty_keeps_range", {}, {0, 10}, {0, 10}}),
    [](const auto& info) { return info.param.name; });

TEST_F(GraphTest, RefitsAtEveryPlotAndKeepsRangeWhenNothingIsFinite)
{
    graph.plot(std::vector<double>{0, 100, 50, 20});
    ASSERT_EQ(graph.valueRange(), QCPRange(0, 100));

    // Narrower data must shrink the range, not only widen it.
    graph.plot(std::vector<double>{5, 6, 7});
    EXPECT_EQ(graph.timeRange(), QCPRange(0, 2));
    EXPECT_EQ(graph.valueRange(), QCPRange(5, 7));

    // All five entries are NaN. The plot leaves both ranges, and the value minimum and maximum,
    // exactly as the previous fit left them.
    graph.plot(std::vector<double>{nan, nan, nan, nan, nan});
    EXPECT_EQ(graph.timeRange(), QCPRange(0, 2));
    EXPECT_EQ(graph.valueRange(), QCPRange(5, 7));
    EXPECT_EQ(graph.valueMinimum(), 5.0);
    EXPECT_EQ(graph.valueMaximum(), 7.0);
}

// --- Trace contents ----------------------------------------------------------

TEST_F(GraphTest, EachPlotReplacesTheTrace)
{
    // Same length (written in place), shorter, longer, and non-finite entries,
    // which are stored as NaN so they are not drawn.
    const std::vector<std::vector<double>> plots = {
        {1, 2, 3}, {4, nan, 6}, {7, 8}, {9, 10, 11, 12}, {inf, 1, -inf, nan}, {}, {0.5},
    };
    // Each plot is checked against its own input, with infinities swapped for NaN, so lengths 3,
    // 3, 2, 4, 4, 0 and 1 all replace the trace completely.
    for (const auto& values : plots) {
        graph.plot(values);
        SCOPED_TRACE(::testing::Message() << "after a plot of " << values.size());
        std::vector<double> expected = values;
        for (double& v : expected)
            if (std::isinf(v)) v = nan;
        expectTrace(graph, expected);
    }
}

// --- Written ranges ----------------------------------------------------------

TEST_F(GraphTest, WrittenValueBoundEndsValueAutoscaleOnly)
{
    graph.plot(std::vector<double>{1, 2, 3, 4});
    // Writing one value bound turns off value autoscale only.
    graph.setValueMaximum(50);
    EXPECT_FALSE(graph.valueAutoscale());
    EXPECT_TRUE(graph.timeAutoscale());
    // The other bound stays where the last fit put it.
    EXPECT_EQ(graph.valueRange(), QCPRange(1, 50));
    EXPECT_EQ(graph.valueMinimum(), 1.0);
    EXPECT_EQ(graph.valueMaximum(), 50.0);

    // The values 100 and -100 would widen a fitted range but leave the written one alone. Time
    // still fits, and keys 0 and 1 give 0 to 1.
    graph.plot(std::vector<double>{100, -100, nan});
    EXPECT_EQ(graph.valueRange(), QCPRange(1, 50));
    EXPECT_EQ(graph.valueMinimum(), 1.0);
    EXPECT_EQ(graph.valueMaximum(), 50.0);
    EXPECT_EQ(graph.timeRange(), QCPRange(0, 1));
}

TEST_F(GraphTest, WrittenTimeBoundEndsTimeAutoscaleOnly)
{
    // Key 0 is NaN, so the time fit starts at key 1. Writing the maximum keeps that 1 as the
    // minimum.
    graph.plot(std::vector<double>{nan, 1, 2, 3, 4});
    graph.setTimeMaximum(300);
    EXPECT_FALSE(graph.timeAutoscale());
    EXPECT_TRUE(graph.valueAutoscale());
    // The other bound stays where the last fit put it.
    EXPECT_EQ(graph.timeRange(), QCPRange(1, 300));
    graph.setTimeMinimum(100);
    EXPECT_EQ(graph.timeRange(), QCPRange(100, 300));
    EXPECT_EQ(graph.valueRange(), QCPRange(1, 4));

    // A new plot refits values to -1 to 2 while the written time range holds.
    graph.plot(std::vector<double>{-1, 2});
    EXPECT_EQ(graph.timeRange(), QCPRange(100, 300));
    EXPECT_EQ(graph.valueRange(), QCPRange(-1, 2));

    // Switching the value axis back on leaves the time axis as written.
    graph.setValueMaximum(9);
    // Turns value autoscale back on after the write, without touching the time axis.
    graph.setValueAutoscale();
    graph.plot(std::vector<double>{5, 6, 7, 8, 9, 10});
    EXPECT_FALSE(graph.timeAutoscale());
    EXPECT_EQ(graph.timeRange(), QCPRange(100, 300));
}

TEST_F(GraphTest, WritesBeforeAnyPlotStartFromZeroToTen)
{
    // Unwritten bounds come from the 0 to 10 start state.
    graph.setValueMinimum(4);
    EXPECT_EQ(graph.valueRange(), QCPRange(4, 10));
    EXPECT_EQ(graph.valueMaximum(), 10.0);
    graph.setTimeMaximum(3);
    EXPECT_EQ(graph.timeRange(), QCPRange(0, 3));
}

// Names the four bounds a write case can set, one for each setter on the graph.
enum class Bound { TimeMin, TimeMax, ValueMin, ValueMax };

struct Write {
    Bound bound;
    double value;
};

// writes are applied in order; time and value are the ranges expected once all of them are done.
struct WriteOrderCase {
    std::string name;
    std::vector<Write> writes;
    QCPRange time;
    QCPRange value;
};
void PrintTo(const WriteOrderCase& c, std::ostream* out)
{
    *out << c.name;
}

class GraphWriteOrder : public ::testing::TestWithParam<WriteOrderCase> {};

// Every write reads back as written, even while the minimum is above the
// maximum between two writes, and the final pair is what the axis shows.
TEST_P(GraphWriteOrder, ReadsBackWhatWasWrittenAndShowsTheFinalPair)
{
    const WriteOrderCase& c = GetParam();
    QcpGraph graph(nullptr, GraphLook{});
    // Mirrors of the value bounds, starting from the graph's 0 to 10. The switch below updates
    // them inside each setter call.
    double minimum = 0;
    double maximum = 10;
    bool timeWritten = false;
    bool valueWritten = false;
    // Records which axis received any write, so the check after the plot knows which axis must
    // stay as written.
    for (const Write& w : c.writes) {
        (w.bound == Bound::TimeMin || w.bound == Bound::TimeMax ? timeWritten : valueWritten) =
            true;
        switch (w.bound) {
            case Bound::TimeMin:
                graph.setTimeMinimum(w.value);
                break;
            case Bound::TimeMax:
                graph.setTimeMaximum(w.value);
                break;
            case Bound::ValueMin:
                graph.setValueMinimum(minimum = w.value);
                break;
            case Bound::ValueMax:
                graph.setValueMaximum(maximum = w.value);
                break;
        }
        // In value_min_above_old_max, the first write leaves a minimum of 20 above the maximum of
        // 10. Both must still read back exactly as written.
        EXPECT_EQ(graph.valueMinimum(), minimum);
        EXPECT_EQ(graph.valueMaximum(), maximum);
    }
    EXPECT_EQ(graph.timeRange(), c.time);
    EXPECT_EQ(graph.valueRange(), c.value);
    // A plot must not disturb written ranges, whatever the order they came in.
    graph.plot(std::vector<double>{1000, -1000});
    EXPECT_EQ(graph.timeRange(), timeWritten ? c.time : QCPRange(0, 1));
    EXPECT_EQ(graph.valueRange(), valueWritten ? c.value : QCPRange(-1000, 1000));
}

// In each case the first write leaves the range inverted or crossing, and only the final pair is
// checked against the axis.
INSTANTIATE_TEST_SUITE_P(
    Writes, GraphWriteOrder,
    ::testing::Values(WriteOrderCase{"value_max_below_old_min",
                                     {{Bound::ValueMax, -5}, {Bound::ValueMin, -10}},
                                     {0, 10},
                                     {-10, -5}},
                      WriteOrderCase{"value_min_above_old_max",
                                     {{Bound::ValueMin, 20}, {Bound::ValueMax, 30}},
                                     {0, 10},
                                     {20, 30}},
                      WriteOrderCase{"value_min_above_then_back",
                                     {{Bound::ValueMin, 20}, {Bound::ValueMin, 2}},
                                     {0, 10},
                                     {2, 10}},
                      WriteOrderCase{"time_max_below_old_min",
                                     {{Bound::TimeMax, -5}, {Bound::TimeMin, -10}},
                                     {-10, -5},
                                     {0, 10}},
                      WriteOrderCase{"time_min_above_old_max",
                                     {{Bound::TimeMin, 1500}, {Bound::TimeMax, 2000}},
                                     {1500, 2000},
                                     {0, 10}},
                      WriteOrderCase{"both_axes_interleaved",
                                     {{Bound::ValueMin, 50},
                                      {Bound::TimeMin, 50},
                                      {Bound::ValueMax, 60},
                                      {Bound::TimeMax, 70}},
                                     {50, 70},
                                     {50, 60}}),
    [](const auto& info) { return info.param.name; });

// --- Switching value autoscale back on ----------------------------------------

TEST_F(GraphTest, SwitchingAutoscaleOnRefitsToCurrentDataAtOnce)
{
    graph.plot(std::vector<double>{1, 2, nan, 4});
    graph.setValueMinimum(100);
    graph.setValueMaximum(200);
    ASSERT_EQ(graph.valueRange(), QCPRange(100, 200));

    // Value autoscale switched back on refits at once to the finite entries 1, 2 and 4, giving 1
    // to 4, with no new plot needed.
    graph.setValueAutoscale();
    EXPECT_TRUE(graph.valueAutoscale());
    EXPECT_EQ(graph.valueRange(), QCPRange(1, 4));
    EXPECT_EQ(graph.valueMinimum(), 1.0);
    EXPECT_EQ(graph.valueMaximum(), 4.0);

    graph.plot(std::vector<double>{-5, 5});
    EXPECT_EQ(graph.valueRange(), QCPRange(-5, 5));
}

TEST(GraphAutoscaleSwitch, WithNoFiniteDataKeepsTheWrittenRangeUntilAPlot)
{
    // Both an empty plot and an all-NaN plot leave nothing finite to fit.
    const std::vector<std::vector<double>> before = {{}, {nan, nan, nan}};
    for (const auto& values : before) {
        SCOPED_TRACE(::testing::Message() << "after a plot of " << values.size() << " NaN");
        QcpGraph graph(nullptr, GraphLook{});
        graph.plot(values);
        graph.setValueMaximum(50);
        graph.setValueAutoscale();
        EXPECT_TRUE(graph.valueAutoscale());
        // Nothing is finite, so the written range stays. The minimum 0 comes from the start state
        // and the maximum from the write, until the next plot with finite data.
        EXPECT_EQ(graph.valueRange(), QCPRange(0, 50));
        EXPECT_EQ(graph.valueMaximum(), 50.0);

        graph.plot(std::vector<double>{7, 9});
        EXPECT_EQ(graph.valueRange(), QCPRange(7, 9));
    }
}

// --- Repaint -------------------------------------------------------------------

struct RepaintCase {
    std::string name;
    // A change to apply to a graph that has already been plotted and painted.
    std::function<void(QcpGraph&)> change;
};
void PrintTo(const RepaintCase& c, std::ostream* out)
{
    *out << c.name;
}

class GraphRepaint : public ::testing::TestWithParam<RepaintCase> {};

// Axis changes must show without waiting for the next plot.
TEST_P(GraphRepaint, ChangeRepaintsOnTheNextEventLoopPass)
{
    QcpGraph graph(nullptr, GraphLook{});
    graph.plot(std::vector<double>{1, 2, 3});
    graph.setValueMaximum(20);
    // Pending replots from the setup run first, so the spy counts only those caused by the change.
    flushEvents();
    QSignalSpy replots(graph.widget(), &QCustomPlot::afterReplot);

    GetParam().change(graph);
    flushEvents();
    // Exactly one replot per change. The several_in_one_frame case shows that five calls are
    // combined into one paint.
    EXPECT_EQ(replots.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GraphRepaint,
    ::testing::Values(RepaintCase{"plot",
                                  [](QcpGraph& g) {
                                      g.plot(std::vector<double>{4, 5});
                                  }},
                      RepaintCase{"time_minimum", [](QcpGraph& g) { g.setTimeMinimum(-1); }},
                      RepaintCase{"time_maximum", [](QcpGraph& g) { g.setTimeMaximum(5); }},
                      RepaintCase{"value_minimum", [](QcpGraph& g) { g.setValueMinimum(-3); }},
                      RepaintCase{"value_maximum", [](QcpGraph& g) { g.setValueMaximum(30); }},
                      RepaintCase{"value_autoscale", [](QcpGraph& g) { g.setValueAutoscale(); }},
                      // A window applying all four bounds and a plot in one frame paints once.
                      RepaintCase{"several_in_one_frame",
                                  [](QcpGraph& g) {
                                      g.setTimeMinimum(0);
                                      g.setTimeMaximum(1999);
                                      g.setValueMinimum(-1);
                                      g.setValueMaximum(1);
                                      g.plot(std::vector<double>{0.5, -0.5});
                                  }}),
    [](const auto& info) { return info.param.name; });

// --- Pixels ----------------------------------------------------------------------

QImage render(QcpGraph& graph)
{
    // A fixed 320 by 200 size gives the same pixels on every run. The grab is converted to RGB32
    // so pixel comparisons use one format.
    QCustomPlot* widget = graph.widget();
    widget->resize(320, 200);
    widget->show();
    flushEvents();
    widget->replot();
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool isTrace(const QImage& image, int x, int y, QColor colour)
{
    // valid guards the lookup, so a coordinate outside the image counts as no trace.
    return image.valid(x, y) && QColor(image.pixel(x, y)) == colour;
}

struct ColourCase {
    std::string name;
    QColor trace;
};
void PrintTo(const ColourCase& c, std::ostream* out)
{
    *out << c.name;
}

class GraphColours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(GraphColours, TraceShowsOnADarkPlotAreaInsideTheGivenBackground)
{
    GraphLook look;
    look.trace = GetParam().trace;
    // A light background, against which the dark plot area and the trace can be told apart.
    look.background = QColor(0xD4D0C8);
    QcpGraph graph(nullptr, look);
    std::vector<double> wave(400);
    // With a period of 20 keys per radian, the 400 keys cover a little over three cycles, so the
    // wave crosses the whole plot area.
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = std::sin(double(i) / 20.0);
    graph.plot(wave);
    const QImage image = render(graph);

    const QRect area = graph.widget()->axisRect()->rect();
    ASSERT_FALSE(area.isEmpty());
    int tracePixels = 0;
    int darkPixels = 0;
    // The loops skip the axis rect's border rows and columns. inside below counts the same pixels.
    for (int y = area.top() + 1; y < area.bottom(); ++y)
        for (int x = area.left() + 1; x < area.right(); ++x) {
            const QColor pixel(image.pixel(x, y));
            if (pixel == look.trace) ++tracePixels;
            // A grey level under 60 counts as dark.
            if (qGray(pixel.rgb()) < 60) ++darkPixels;
        }
    const int inside = (area.width() - 2) * (area.height() - 2);
    EXPECT_GT(tracePixels, area.width()) << "the wave crosses the whole plot area";
    // More than 80 percent of the inner pixels must be dark, leaving room for the trace and any
    // grid.
    EXPECT_GT(darkPixels, inside * 8 / 10);

    // Pixels one in from two opposite corners lie outside the axis rect and must show the given
    // background.
    EXPECT_EQ(QColor(image.pixel(1, 1)), look.background);
    EXPECT_EQ(QColor(image.pixel(image.width() - 2, image.height() - 2)), look.background);
}

INSTANTIATE_TEST_SUITE_P(Traces, GraphColours,
                         ::testing::Values(ColourCase{"yellow", QColor(0xFFFF00)},
                                           ColourCase{"green", QColor(0x00FF00)},
                                           ColourCase{"red", QColor(0xFF0000)}),
                         [](const auto& info) { return info.param.name; });

struct GapCase {
    std::string name;
    int count;
    // The NaN run covers indices from gapBegin up to, but not including, gapEnd.
    int gapBegin;
    int gapEnd;
};
void PrintTo(const GapCase& c, std::ostream* out)
{
    *out << c.name;
}

class GraphGap : public ::testing::TestWithParam<GapCase> {};

// A run of NaN leaves the plot area empty over its keys, and the trace
// continues on both sides. With many entries per pixel QCustomPlot thins the
// line; the gap must survive that too.
TEST_P(GraphGap, NanRunBreaksTheLine)
{
    const GapCase& c = GetParam();
    QcpGraph graph(nullptr, GraphLook{});
    std::vector<double> values(c.count, 5.0);
    for (int i = c.gapBegin; i < c.gapEnd; ++i) values[i] = nan;
    // Fixed ranges stop autoscale from moving the axes, so keys and the value 5 map to known
    // pixels.
    graph.setTimeMinimum(0);
    graph.setTimeMaximum(c.count - 1);
    graph.setValueMinimum(-10);
    graph.setValueMaximum(10);
    graph.plot(values);
    const QImage image = render(graph);

    const QCustomPlot* widget = graph.widget();
    const QRect area = widget->axisRect()->rect();
    const QColor trace = GraphLook{}.trace;
    // The pixel row of the flat value 5. Trace checks accept one row either side of it.
    const int row = qRound(widget->yAxis->coordToPixel(5.0));
    auto column = [&](double key) { return qRound(widget->xAxis->coordToPixel(key)); };
    auto traceNearRow = [&](int x) {
        for (int y = row - 1; y <= row + 1; ++y)
            if (isTrace(image, x, y, trace)) return true;
        return false;
    };
    auto traceInColumn = [&](int x) {
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (isTrace(image, x, y, trace)) return true;
        return false;
    };

    const int gap = c.gapEnd - c.gapBegin;
    // Samples the midpoint of the keys before the gap and, where there are any, the midpoint of
    // those after it.
    EXPECT_TRUE(traceNearRow(column(c.gapBegin / 2.0))) << "no trace before the gap";
    // In unwritten_tail the gap runs to the last index, so there is no trace after it to look for.
    if (c.gapEnd < c.count) {
        EXPECT_TRUE(traceNearRow(column((c.gapEnd + c.count) / 2.0))) << "no trace after the gap";
    }
    // Checks three keys inside the gap; for strip_chart these are 900, 1000 and 1100. The whole
    // column must be empty there, not only the row of value 5.
    for (double key : {c.gapBegin + gap * 0.25, c.gapBegin + gap * 0.5, c.gapBegin + gap * 0.75})
        EXPECT_FALSE(traceInColumn(column(key))) << "trace drawn inside the gap at key " << key;
}

INSTANTIATE_TEST_SUITE_P(Data, GraphGap,
                         ::testing::Values(GapCase{"few_points", 100, 40, 60},
                                           GapCase{"strip_chart", 2000, 800, 1200},
                                           GapCase{"unwritten_tail", 2000, 1500, 2000}),
                         [](const auto& info) { return info.param.name; });

struct SameLineCase {
    std::string name;
    std::vector<double> values;
};
void PrintTo(const SameLineCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<double> wave(int count, double period, double amplitude)
{
    std::vector<double> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = amplitude * std::sin(i / period);
    return v;
}

class GraphSameLine : public ::testing::TestWithParam<SameLineCase> {};

// The trace draws the pixels QCustomPlot's own graph draws for the same data
// and pen, with the rest of the plot unchanged.
TEST_P(GraphSameLine, TraceMatchesQCustomPlotsOwnGraph)
{
    QcpGraph graph(nullptr, GraphLook{});
    graph.setValueMinimum(-12);
    graph.setValueMaximum(12);
    graph.plot(GetParam().values);
    const QImage ours = render(graph);

    QCustomPlot* widget = graph.widget();
    // Adds QCustomPlot's own graph on the same axes, with the same data, pen and line style, and
    // hides ours so that only one line is drawn.
    QCPGraph* own = widget->addGraph(widget->xAxis, widget->yAxis);
    own->setData(graph.trace()->data());
    own->setPen(graph.trace()->pen());
    own->setLineStyle(graph.trace()->lineStyle());
    graph.trace()->setVisible(false);
    widget->replot();
    const QImage theirs = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);

    ASSERT_EQ(ours.size(), theirs.size());
    int differing = 0;
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x) differing += ours.pixel(x, y) != theirs.pixel(x, y);
    // Every pixel must match between the two images, with no tolerance.
    EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Data, GraphSameLine,
    ::testing::Values(SameLineCase{"sine", wave(400, 20.0, 10.0)},
                      // More entries than pixels: QCustomPlot thins them first.
                      SameLineCase{"dense_noise",
                                   [] {
                                       std::vector<double> v(2000);
                                       // A fixed seed makes the sequence, and so the rendered
                                       // pixels, the same on every run.
                                       unsigned x = 12345;
                                       for (double& e : v) {
                                           x = x * 1103515245u + 12345u;
                                           // Takes 15 bits of the state, 0 to 32767, and scales
                                           // them to about -10 to 10, inside the fixed -12 to 12
                                           // value range.
                                           e = double(x >> 16 & 0x7fff) / 1638.4 - 10.0;
                                       }
                                       return v;
                                   }()},
                      SameLineCase{"gaps_and_lone_points",
                                   {nan, 3, nan, nan, -4, 5, nan, 8, nan, 1, 2, 3, nan}},
                      SameLineCase{"steps_and_spikes", {0, 0, 10, 10, -10, -10, 11, -11, 0, 0}},
                      SameLineCase{"one_point", {nan, 4, nan}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kalvex
