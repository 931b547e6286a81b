// Cost of the read loop per frame over an in-memory port: the sync search,
// header and block steps at the highest rate, and skipping a whole unread
// block one character at a time (the first frame, or channel 1 off).
#include <benchmark/benchmark.h>

#include "acquisition/read_loop.h"
#include "fakes/fakes.h"

namespace {

using namespace kalvex;
using namespace kalvex::testing;

void runFrames(benchmark::State& bench, std::uint8_t ch1On)
{
    MonitorState state;
    state.ch1On = ch1On;
    state.ch2On = state.ch3On = 1;
    FakePort port;
    port.logging = false;
    ManualScheduler scheduler;
    FakeView view{state};
    ReadLoop loop{state, port, scheduler, view};
    std::size_t bytes = 0;
    loop.setBlockHandler([&](const FrameBlock& b) { bytes += b.bytes.size(); });
    loop.choosePort(1);
    scheduler.drain();
    const std::vector<std::uint8_t> one = frame(255, 1, 2, 3, pattern(9 * 1275, 1));
    port.feed(one);
    scheduler.drain();
    for (auto _ : bench) {
        port.feed(one);
        scheduler.drain();
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * one.size()));
    benchmark::DoNotOptimize(bytes);
}

void BM_FrameAtRate1275(benchmark::State& bench)
{
    runFrames(bench, 1);
}
void BM_SkippedBlockAtRate1275(benchmark::State& bench)
{
    runFrames(bench, 0);
}

BENCHMARK(BM_FrameAtRate1275);
BENCHMARK(BM_SkippedBlockAtRate1275);

}  // namespace
