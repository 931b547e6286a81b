// The drum's store and drawing with a day at 1275 sps, the digitizer's
// highest rate: the envelope's memory per channel-day and the time to feed
// it, and a full redraw of the 96 rows of 15 minutes at the default
// snapshot size; a live record's way from the socket to the window's
// pixels. bench/measure_drum.sh measures the whole program.
#include <benchmark/benchmark.h>
#include <libmseed.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drum/drum_data.h"
#include "drum/envelope.h"
#include "drum/layout.h"
#include "drum/painter.h"
#include "drum/trace_feed.h"
#include "drum/window.h"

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

// --- live ---

std::int64_t wallMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs the event loop until `done` holds; false after `millis`.
bool runUntil(const std::function<bool()>& done, int millis)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > millis) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// A SeedLink server that says yes to everything and sends what it is given.
class Server : public QObject {
public:
    Server()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    quint16 port() const { return server_.serverPort(); }
    bool streaming() const { return streaming_; }
    void send(std::uint32_t seq, const std::vector<char>& record)
    {
        char header[9];
        std::snprintf(header, sizeof header, "SL%06X", seq);
        client_->write(header, 8);
        client_->write(record.data(), static_cast<qint64>(record.size()));
        client_->flush();
    }

private:
    void accept()
    {
        client_ = server_.nextPendingConnection();
        connect(client_, &QTcpSocket::readyRead, this, [this] {
            in_ += client_->readAll().toStdString();
            for (std::size_t end; (end = in_.find('\n')) != std::string::npos;
                 in_.erase(0, end + 1)) {
                const std::string line = in_.substr(0, in_.find_first_of("\r\n"));
                if (line == "HELLO")
                    client_->write("SeedLink v3.1 (bench)\r\nbench\r\n");
                else if (line == "END")
                    streaming_ = true;
                else
                    client_->write("OK\r\n");
            }
        });
    }

    QTcpServer server_;
    QTcpSocket* client_ = nullptr;
    std::string in_;
    bool streaming_ = false;
};

// One record of `n` samples from `start` (microseconds), packed by libmseed.
std::vector<char> liveRecord(std::int64_t start, double rate, int n, std::uint32_t& noise)
{
    MSTrace* mst = mst_init(nullptr);
    std::strcpy(mst->network, "XX");
    std::strcpy(mst->station, "HILL1");
    std::strcpy(mst->location, "00");
    std::strcpy(mst->channel, "EHZ");
    mst->starttime = start;  // hptime: microseconds
    mst->samprate = rate;
    auto* samples = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * n));
    for (int k = 0; k < n; ++k) {
        noise = noise * 1664525u + 1013904223u;
        samples[k] = static_cast<std::int32_t>(noise >> 26) - 32;  // small: one record holds all
    }
    mst->datasamples = samples;
    mst->numsamples = mst->samplecnt = n;
    mst->sampletype = 'i';
    std::vector<char> record;
    const auto keep = [](char* r, int length, void* into) {
        auto* out = static_cast<std::vector<char>*>(into);
        if (out->empty()) out->assign(r, r + length);
    };
    std::int64_t packed = 0;
    mst_pack(mst, keep, &record, 512, DE_STEIM2, 1, &packed, 1, 0, nullptr);
    mst_free(&mst);
    if (packed != n) record.clear();
    return record;
}

// A live record, from its bytes written to the drum's socket to the end of
// the window's repaint that draws its last sample: the SeedLink client, the
// envelope, the newest row's repaint, offscreen. A record a quarter second
// long is sent as its last sample is due, as the recorder would; the time
// between records is not counted. Counters: the median and worst latency.
void BM_LiveRecordToPixels(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const int n = std::max(1, static_cast<int>(rate / 4));
    char dirName[] = "/tmp/kalvex_drum_bench_XXXXXX";
    if (!mkdtemp(dirName)) return state.SkipWithError("no scratch directory");
    struct Gone {
        const char* path;
        ~Gone() { std::filesystem::remove_all(path); }
    } gone{dirName};
    Server server;
    DrumOptions o;
    o.archive = dirName;
    o.seedlinkPort = server.port();
    const StreamId stream{"XX", "HILL1", "00", "EHZ"};
    auto data = std::make_unique<DrumData>(o.archive, stream, FilterSpec{},
                                           Rows::make(wallMicros(), 15, 24));
    data->load();
    DrawOptions draw;
    auto window = std::make_unique<DrumWindow>(o, std::move(data), draw, QString{});
    window->show();
    auto* view = window->findChild<DrumView*>();
    const DrumData& d = window->data();

    // The paint that draws `due`: its column of the newest row in the
    // repainted part, the drum's end past it; done when that paint is.
    std::int64_t due = 0;
    bool painted = false;
    struct Watch : QObject {
        std::function<bool(QObject*, QEvent*)> f;
        bool eventFilter(QObject* o, QEvent* e) override { return f(o, e); }
    } watch;
    std::int64_t doneAt = 0;
    watch.f = [&](QObject*, QEvent* e) {
        if (e->type() != QEvent::Paint || painted || due == 0) return false;
        const Rows& rows = d.rows();
        if (rows.end <= due || d.envelope().latest() < due || rows.rowOf(due) != rows.count - 1)
            return false;
        const DrumGeometry g = view->geometryNow();
        const int column =
            static_cast<int>((due - rows.lastStart()) * g.columns() / rows.rowMicros);
        const QPoint at(g.traceLeft() + column, static_cast<int>(g.centre(rows.count - 1)));
        if (!static_cast<QPaintEvent*>(e)->rect().contains(at)) return false;
        painted = true;
        // After this event: the paint and the backing store's flush.
        QTimer::singleShot(
            0, [&] { doneAt = std::chrono::steady_clock::now().time_since_epoch().count(); });
        return false;
    };
    view->installEventFilter(&watch);
    if (!runUntil([&] { return server.streaming(); }, 10000))
        return state.SkipWithError("the drum did not connect");

    std::uint32_t noise = 1, seq = 0;
    const std::int64_t first = wallMicros() / kMicros * kMicros;
    std::int64_t records = 0;
    std::vector<double> latencies;
    const auto one = [&]() -> double {
        const auto at = [&](std::int64_t sample) {
            return first + std::llround(static_cast<double>(sample) * kMicros / rate);
        };
        const std::int64_t start = at(records * n), last = at(records * n + n - 1);
        ++records;
        const std::vector<char> record = liveRecord(start, rate, n, noise);
        if (record.empty()) return -2;
        runUntil([&] { return wallMicros() >= last + 2000; }, 10000);
        due = last;
        painted = false;
        doneAt = 0;
        const auto sent = std::chrono::steady_clock::now().time_since_epoch().count();
        server.send(seq++, record);
        if (!runUntil([&] { return doneAt != 0; }, 5000)) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::duration(doneAt - sent))
            .count();
    };
    one();  // the first samples set the scale: every row again
    for (auto _ : state) {
        const double s = one();
        if (s == -2) return state.SkipWithError("the samples do not fit one record");
        if (s < 0) return state.SkipWithError("a record was not drawn within 5 s");
        state.SetIterationTime(s);
        latencies.push_back(s);
    }
    window.reset();
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = 1e3 * latencies[latencies.size() / 2];
    state.counters["worst_ms"] = 1e3 * latencies.back();
}
BENCHMARK(BM_LiveRecordToPixels)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1275)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
