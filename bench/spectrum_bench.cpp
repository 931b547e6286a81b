// The spectrum analyser at steady state (three channels, 100 instants a
// block), without drawing and with the real graphs at the window's size,
// replotted; and the FFTW plan: what making it costs at start-up, and what
// one transform costs with it.
//   kalvex_spectrum_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <QApplication>
#include <QWidget>
#include <cmath>
#include <functional>
#include <memory>

#include "app/window_layout.h"
#include "dsp/spectrum.h"
#include "platform/fftw_transform.h"
#include "platform/qcp_graph.h"

namespace {

using namespace kalvex;

FrameVolts block(int k)
{
    FrameVolts v;
    for (int c = 1; c <= 3; ++c) {
        v.channel(c).resize(100);
        for (int j = 0; j < 100; ++j) v.channel(c)[j] = std::sin(0.01 * (100 * k + j) * c);
    }
    return v;
}

void steadyState(benchmark::State& bench, SpectrumAnalyser& analyser,
                 const std::function<void()>& afterEach)
{
    analyser.InitSpectra();
    for (int k = 1; k <= 40; ++k) analyser.UpdateSpectra(block(k));
    const FrameVolts volts = block(41);
    for (auto _ : bench) {
        analyser.UpdateSpectra(volts);
        afterEach();
    }
}

void BM_UpdateSpectra(benchmark::State& bench)
{
    FftwTransform transform(kHistoryLength);
    SpectrumAnalyser analyser({nullptr, nullptr, nullptr}, transform);
    steadyState(bench, analyser, [] {});
}
BENCHMARK(BM_UpdateSpectra)->Unit(benchmark::kMicrosecond);

// CW4..CW6 of kalvex_spectrum: 4455 x 2895 layout units, 297 x 193 px.
void BM_UpdateSpectraDrawn(benchmark::State& bench)
{
    QWidget window;
    std::array<std::unique_ptr<QcpGraph>, 3> graphs;
    const int width = twipsToPixels(4455);
    const int height = twipsToPixels(2895);
    window.resize(width, 3 * height);
    GraphLook looks[3];
    looks[0].trace = QColor(0x00FF00);
    looks[1].trace = QColor(0xFFFF00);
    looks[2].trace = QColor(0xFF0000);
    for (int c = 0; c < 3; ++c) {
        graphs[c] = std::make_unique<QcpGraph>(&window, looks[c]);
        graphs[c]->widget()->setGeometry(0, c * height, width, height);
    }
    window.show();
    QCoreApplication::processEvents();
    long replots = 0;
    for (auto& graph : graphs)
        QObject::connect(graph->widget(), &QCustomPlot::afterReplot, [&] { ++replots; });
    FftwTransform transform(kHistoryLength);
    SpectrumAnalyser analyser({graphs[0].get(), graphs[1].get(), graphs[2].get()}, transform);
    // The queued replots run as the window's event loop would run them.
    steadyState(bench, analyser, [] { QCoreApplication::processEvents(); });
    bench.counters["replots_per_frame"] =
        benchmark::Counter(static_cast<double>(replots), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdateSpectraDrawn)->Unit(benchmark::kMicrosecond);

// Each plan made as at start-up: FFTW reset to its state before the first
// plan, so its one-time set-up is counted and no wisdom is kept. No other plan
// may exist meanwhile.
void BM_MakePlan(benchmark::State& bench, FftwTransform::Planning planning)
{
    for (auto _ : bench) {
        bench.PauseTiming();
        fftw_cleanup();
        bench.ResumeTiming();
        FftwTransform transform(kHistoryLength, planning);
        benchmark::DoNotOptimize(&transform);
    }
}
BENCHMARK_CAPTURE(BM_MakePlan, Estimate, FftwTransform::Planning::Estimate)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MakePlan, Measure, FftwTransform::Planning::Measure)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_Transform(benchmark::State& bench, FftwTransform::Planning planning)
{
    fftw_forget_wisdom();
    FftwTransform transform(kHistoryLength, planning);
    History re{}, im{}, outRe{}, outIm{};
    for (int j = 0; j < kHistoryLength; ++j) re[j] = std::sin(0.1 * j);
    for (auto _ : bench) {
        History inRe = re, inIm = im;
        transform.dft(inRe, inIm, outRe, outIm);
        benchmark::DoNotOptimize(outRe.data());
    }
}
BENCHMARK_CAPTURE(BM_Transform, Estimate, FftwTransform::Planning::Estimate)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Transform, Measure, FftwTransform::Planning::Measure)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
