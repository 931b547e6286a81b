// The spectrum analyser in the window: made only where the layout has one,
// set up last at load, and drawing on the real CW4..CW6 from the twentieth
// counted three-channel frame.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>

#include "app/form1.h"
#include "dsp/spectrum.h"
#include "fakes/fakes.h"
#include "platform/fftw_transform.h"
#include "platform/qcp_graph.h"
#include "qt_helpers.h"

namespace kalvex {
namespace {

using testing::FakePort;
using testing::frame;
using testing::pattern;
using testing::waitFor;

class CountingStep final : public SpectrumStep {
public:
    explicit CountingStep(int& inits) : inits_(inits) {}
    void InitSpectra() override { ++inits_; }
    void UpdateSpectra(const FrameVolts&) override {}

private:
    int& inits_;
};

TEST(SpectrumWindow, OnlyTheLayoutWithTheAnalyserMakesAndSetsItUp)
{
    // Each layout is built once with a factory that counts its calls, so the check covers both
    // whether the analyser is made and whether the window calls InitSpectra on it.
    for (const WindowLayout* layout : {&kSpectrumLayout, &kMiniLayout, &kWideLayout}) {
        SCOPED_TRACE(std::string(layout->program));
        // The counters outlive the window declared below them, so the CountingStep's reference is
        // still valid while the window destroys it.
        int made = 0;
        int inits = 0;
        SpectrumGraphs given{};
        ProgramInfo info;
        // The factory keeps the graphs it is handed so the test can compare them, in order, with
        // the window's own CW4, CW5 and CW6.
        info.makeSpectrumAnalyser = [&](SpectrumGraphs graphs) {
            ++made;
            given = graphs;
            return std::make_unique<CountingStep>(inits);
        };
        FakePort port;
        Form1 w(*layout, port, info);
        if (layout->spectrumAnalyser) {
            EXPECT_EQ(made, 1);
            EXPECT_EQ(inits, 1);
            EXPECT_EQ(given,
                      (SpectrumGraphs{w.graph(Ctl::CW4), w.graph(Ctl::CW5), w.graph(Ctl::CW6)}));
            // Checks that the graphs are non-null, because the equality above would also pass if
            // both sides held null pointers.
            EXPECT_NE(given[0], nullptr);
        } else {
            EXPECT_EQ(made, 0);
            EXPECT_EQ(inits, 0);
        }
    }
}

// The factory wraps a real FftwTransform of kHistoryLength, so the window computes actual spectra
// instead of using a counting step.
ProgramInfo withAnalyser()
{
    ProgramInfo info;
    info.makeSpectrumAnalyser =
        spectrumAnalysers([] { return std::make_unique<FftwTransform>(kHistoryLength); });
    return info;
}

int points(const Form1& w, Ctl id)
{
    // Reads the number of points drawn, and assumes that the window's graph is a QcpGraph.
    return static_cast<int>(static_cast<QcpGraph*>(w.graph(id))->trace()->data()->size());
}

// Rate code 20: 100 instants a block. The first frame only gives the header.
void feedCountedFrames(Form1& w, FakePort& port, int from, int to, int bytesPerInstant)
{
    // Each frame carries k mod 60 as its counter and a payload seeded with k. Waiting until Text4
    // shows k makes sure that frame was counted before the next one is fed. bytesPerInstant is 9
    // in the three-channel tests and 6 in the two-channel one, giving blocks of 900 and 600 bytes.
    for (int k = from; k <= to; ++k) {
        port.feed(frame(20, 0, 0, static_cast<std::uint8_t>(k % 60),
                        pattern(bytesPerInstant * 100, static_cast<std::uint8_t>(k))));
        ASSERT_TRUE(waitFor([&] {
            return qobject_cast<QLineEdit*>(w.control(Ctl::Text4))->text() == QString::number(k);
        }));
    }
}

TEST(SpectrumWindow, SpectraAppearOnTheTwentiethThreeChannelFrame)
{
    FakePort port;
    Form1 w(kSpectrumLayout, port, withAnalyser());
    w.show();
    w.readLoop().choosePort(1);
    // The header frame is fed directly and is not waited on, because only the frames from 1 onward
    // show up in Text4.
    port.feed(frame(20, 0, 0, 0, pattern(900, 0)));
    feedCountedFrames(w, port, 1, 19, 9);
    // After nineteen counted frames, none of the three spectrum graphs has any points yet.
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6}) EXPECT_EQ(points(w, id), 0);
    feedCountedFrames(w, port, 20, 20, 9);
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6}) {
        auto* graph = static_cast<QcpGraph*>(w.graph(id));
        // The twentieth frame draws 1024 points on each graph, so the time axis runs from 0 to the
        // last index, 1023.
        EXPECT_EQ(points(w, id), 1024);
        // Never written: both axes still fit what is drawn.
        EXPECT_TRUE(graph->timeAutoscale());
        EXPECT_TRUE(graph->valueAutoscale());
        EXPECT_EQ(graph->timeRange().upper, 1023.0);
    }
}

TEST(SpectrumWindow, TwoChannelsNeverDrawASpectrum)
{
    FakePort port;
    Form1 w(kSpectrumLayout, port, withAnalyser());
    w.show();
    // Clicking Check6 before the port is chosen is what puts this run on two channels, matching
    // the 600-byte blocks of 6 bytes an instant.
    qobject_cast<QCheckBox*>(w.control(Ctl::Check6))->click();
    w.readLoop().choosePort(1);
    port.feed(frame(20, 0, 0, 0, pattern(600, 0)));
    // Twenty-five frames go past the twentieth, and CW4..CW6 still stay empty.
    feedCountedFrames(w, port, 1, 25, 6);
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6}) EXPECT_EQ(points(w, id), 0);
    // CW2 drawing points shows the frames were read, so the empty spectra are not caused by
    // missing data.
    EXPECT_GT(points(w, Ctl::CW2), 0);
}

}  // namespace
}  // namespace kalvex
