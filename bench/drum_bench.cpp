// The drum's store and drawing with a day at 1275 sps, the digitizer's
// highest rate: the envelope's memory per channel-day and the time to feed
// it, and a full redraw of the 96 rows of 15 minutes at the default
// snapshot size. bench/measure_drum.sh measures the whole program.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cstdint>
#include <memory>
#include <vector>

#include "drum/envelope.h"
#include "drum/layout.h"
#include "drum/painter.h"
#include "drum/trace_feed.h"

namespace {

using namespace kalvex::drum;

constexpr double kRate = 1275;
constexpr int kHours = 24;
// 2026-12-15T12:00:00 UTC.
constexpr std::int64_t kEnd = 1797336000LL * kMicros;

// A day of noise with a slow wave, a second a run as the records bring it.
void feedDay(Envelope& envelope, FilterSpec filter)
{
    TraceFeed feed(envelope, filter);
    std::vector<std::int32_t> second(static_cast<std::size_t>(kRate));
    std::uint32_t noise = 1;
    const std::int64_t start = kEnd - kHours * 3600 * kMicros;
    for (std::int64_t t = start; t < kEnd; t += kMicros) {
        for (std::size_t k = 0; k < second.size(); ++k) {
            noise = noise * 1664525u + 1013904223u;
            second[k] = static_cast<std::int32_t>(noise >> 20) - 2048 +
                        static_cast<std::int32_t>(((t / kMicros) % 20) * 100);
        }
        feed.add(t, kRate, second);
    }
}

struct Day {
    Rows rows = Rows::make(kEnd, 15, kHours);
    Envelope envelope{rows.first(), rows.span()};
    Day() { feedDay(envelope, {}); }
};

const Day& day()
{
    static const auto d = std::make_unique<Day>();
    return *d;
}

// A day through the store (and the filter): its size stays whatever the rate.
void BM_EnvelopeDay(benchmark::State& state, FilterSpec filter)
{
    const Rows rows = Rows::make(kEnd, 15, kHours);
    std::size_t bytes = 0;
    for (auto _ : state) {
        Envelope envelope(rows.first(), rows.span());
        feedDay(envelope, filter);
        bytes = envelope.bytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_channel_day"] = static_cast<double>(bytes);
    state.counters["samples_per_s"] =
        benchmark::Counter(kRate * kHours * 3600 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_EnvelopeDay, unfiltered, FilterSpec{})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_EnvelopeDay, highpass_0_5, FilterSpec{FilterKind::Highpass, 0.5, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Every row again, as after a change of scale or a new row: 96 rows into
// an image the size of a snapshot (the window's backing store is one too).
void BM_Redraw96Rows(benchmark::State& state)
{
    const Day& d = day();
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    QImage image(width, height, QImage::Format_RGB32);
    DrawOptions options;
    options.unitsPerRow = autoScale(d.envelope, d.rows);
    const DrumGeometry g(image.rect(), d.rows.count, false);
    for (auto _ : state) {
        QPainter p(&image);
        paintDrum(p, g, d.envelope, d.rows, options);
        p.end();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Redraw96Rows)->Args({1200, 900})->Args({1600, 1200})->Unit(benchmark::kMillisecond);

// The newest row alone, as the live edge repaints it.
void BM_RedrawNewestRow(benchmark::State& state)
{
    const Day& d = day();
    QImage image(1600, 1200, QImage::Format_RGB32);
    DrawOptions options;
    options.unitsPerRow = autoScale(d.envelope, d.rows);
    const DrumGeometry g(image.rect(), d.rows.count, false);
    const QRect dirty = g.rowReach(d.rows.count - 1, options.clipRows);
    for (auto _ : state) {
        QPainter p(&image);
        paintDrum(p, g, d.envelope, d.rows, options, dirty);
        p.end();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RedrawNewestRow)->Unit(benchmark::kMillisecond);

}  // namespace
