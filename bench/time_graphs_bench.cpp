// Replotting the three time graphs of the real window, offscreen, at their
// real sizes: what one frame costs the user-interface thread to draw.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cmath>

#include "app/form1.h"
#include "fakes/fakes.h"
#include "platform/qcp_graph.h"

namespace {

using namespace kalvex;

void BM_ReplotTimeGraphs(benchmark::State& bench)
{
    testing::FakePort port;
    Form1 window(kSpectrumLayout, port);
    window.show();
    QcpGraph* graphs[] = {static_cast<QcpGraph*>(window.graph(Ctl::CW1)),
                          static_cast<QcpGraph*>(window.graph(Ctl::CW2)),
                          static_cast<QcpGraph*>(window.graph(Ctl::CW3))};
    StripBuffer strip = emptyStrip();
    for (int i = 0; i < 999; ++i) strip[i] = 5.0 * std::sin(i * 0.06);
    int frame = 0;
    for (auto _ : bench) {
        strip[static_cast<std::size_t>(frame++ % 999)] += 0.001;  // a changed trace
        for (QcpGraph* g : graphs) {
            g->setTimeMinimum(0);
            g->setTimeMaximum(999);
            g->plot(strip);
            g->widget()->replot(QCustomPlot::rpImmediateRefresh);
        }
    }
}
BENCHMARK(BM_ReplotTimeGraphs)->Unit(benchmark::kMicrosecond);

}  // namespace
