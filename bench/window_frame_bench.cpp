// One frame at rate code 255, three channels, through the real
// kalvex_spectrum window, offscreen, at its real size: the read loop,
// decoding, strips, spectra, the replots of all six graphs and the paint of
// the window, as the user-interface thread does them for each frame.
#include <benchmark/benchmark.h>
#include <qcustomplot.h>

#include <QApplication>
#include <QMainWindow>
#include <cmath>

#include "app/form1.h"
#include "dsp/spectrum.h"
#include "fakes/fakes.h"
#include "platform/fftw_transform.h"

namespace {

using namespace kalvex;

std::vector<std::uint8_t> frameBytes(int k)
{
    std::vector<std::uint8_t> block;
    for (int i = 0; i < 1275; ++i)
        for (int c = 1; c <= 3; ++c) {
            const double v = 4.0 * std::sin(0.002 * c * (1275 * k + i));
            const auto code = static_cast<std::uint32_t>((v + 10.0) * 838860.0);
            for (int b = 0; b < 3; ++b) block.push_back(static_cast<std::uint8_t>(code >> (8 * b)));
        }
    return testing::frame(255, 1, 2, static_cast<std::uint8_t>(k % 60), block);
}

// kalvex_spectrum's window, each with a transform and plan of its own.
ProgramInfo spectrumProgram()
{
    ProgramInfo info;
    info.makeSpectrumAnalyser =
        spectrumAnalysers([] { return std::make_unique<FftwTransform>(kHistoryLength); });
    return info;
}

// Until the queued replots and the paints they ask for are done.
void settle()
{
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

void BM_FrameInWindow(benchmark::State& bench)
{
    testing::FakePort port;
    port.logging = false;
    Form1 window(kSpectrumLayout, port, spectrumProgram());
    window.show();
    window.readLoop().choosePort(1);
    settle();
    // Past the first header, the strips' fill and the spectra's fill.
    const std::vector<std::vector<std::uint8_t>> frames{frameBytes(1), frameBytes(2)};
    for (int k = 0; k < 25; ++k) {
        port.feed(frames[k % 2]);
        settle();
    }
    long replots = 0;
    for (Ctl id : {Ctl::CW1, Ctl::CW2, Ctl::CW3, Ctl::CW4, Ctl::CW5, Ctl::CW6})
        QObject::connect(qobject_cast<QCustomPlot*>(window.control(id)), &QCustomPlot::afterReplot,
                         [&] { ++replots; });
    long k = 0;
    for (auto _ : bench) {
        port.feed(frames[k++ % 2]);
        settle();
    }
    if (window.state().blockCount < 24) bench.SkipWithError("frames were not read");
    bench.counters["replots_per_frame"] =
        benchmark::Counter(static_cast<double>(replots), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameInWindow)->Unit(benchmark::kMillisecond);

// The window's share of start-up: build kalvex_spectrum's window with its
// analyser and show it, until it has painted; next to an empty main window.
void BM_OpenWindow(benchmark::State& bench)
{
    for (auto _ : bench) {
        testing::FakePort port;
        Form1 window(kSpectrumLayout, port, spectrumProgram());
        window.show();
        settle();
    }
}
BENCHMARK(BM_OpenWindow)->Unit(benchmark::kMillisecond);

void BM_OpenEmptyWindow(benchmark::State& bench)
{
    for (auto _ : bench) {
        QMainWindow window;
        window.show();
        settle();
    }
}
BENCHMARK(BM_OpenEmptyWindow)->Unit(benchmark::kMillisecond);

}  // namespace
