// One refresh of Text1 in the real kalvex_spectrum window, offscreen: Timer1's
// tick with a new count of bytes waiting, up to the end of the paint it asks
// for. The window's other controls stay still, as between two frames.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>

#include "app/form1.h"
#include "fakes/fakes.h"

namespace {

using namespace kalvex;

class PaintCounter final : public QObject {
public:
    using QObject::QObject;
    long paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

void refreshes(benchmark::State& bench, bool focused)
{
    testing::FakePort port;
    port.logging = false;
    Form1 window(kSpectrumLayout, port);
    window.show();
    QWidget* box = window.control(Ctl::Text1);
    if (focused) {
        window.activateWindow();
        box->setFocus(Qt::TabFocusReason);
    }
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    PaintCounter counter;
    box->installEventFilter(&counter);
    // Counts as they come at the top rate: one to five digits, never twice the same.
    long k = 0;
    for (auto _ : bench) {
        port.rx.resize(static_cast<std::size_t>((++k * 457) % 11476));
        window.readLoop().timer1Tick();
        QCoreApplication::processEvents();
    }
    if (qobject_cast<QLineEdit*>(box)->text().toLong() != (k * 457) % 11476)
        bench.SkipWithError("the count was not shown");
    bench.counters["paints_per_refresh"] =
        benchmark::Counter(static_cast<double>(counter.paints), benchmark::Counter::kAvgIterations);
}

void BM_Text1Refresh(benchmark::State& bench)
{
    refreshes(bench, false);
}
BENCHMARK(BM_Text1Refresh)->Unit(benchmark::kMicrosecond);

// While the operator has the box focused, to select or copy.
void BM_Text1RefreshFocused(benchmark::State& bench)
{
    refreshes(bench, true);
}
BENCHMARK(BM_Text1RefreshFocused)->Unit(benchmark::kMicrosecond);

}  // namespace
