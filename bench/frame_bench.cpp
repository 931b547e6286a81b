// One frame's path from block bytes to the strip buffers: decoding, DC
// removal, the fill or scroll step, three channels, no graph drawn.
#include <benchmark/benchmark.h>

#include <cmath>

#include "fakes/fakes.h"
#include "frame/frame_pipeline.h"

namespace {

using namespace kalvex;

void BM_FramePath(benchmark::State& bench)
{
    const int rate = rateFromCode(static_cast<std::uint8_t>(bench.range(0)));
    MonitorState state = testing::startedState();
    state.blockValues = 3 * rate;
    state.blockBytes = 9 * rate;
    state.stripWritePos = -rate;
    std::vector<std::uint8_t> block;
    for (int i = 0; i < 3 * rate; ++i) {
        const auto code = static_cast<std::uint32_t>(8388608 + 4000000 * std::sin(i * 0.01));
        for (int b = 0; b < 3; ++b) block.push_back(static_cast<std::uint8_t>(code >> (8 * b)));
    }
    FramePipeline pipeline(state, {nullptr, nullptr, nullptr});
    // Past the fill: the steady state is a scroll every frame.
    for (int k = 0; k < 2 * kStripLength / rate + 2; ++k)
        pipeline.run(block, ChannelSet::Ch1Ch2Ch3);
    for (auto _ : bench) {
        pipeline.run(block, ChannelSet::Ch1Ch2Ch3);
        benchmark::DoNotOptimize(state.strip3[0]);
    }
    bench.SetItemsProcessed(bench.iterations() * 3 * rate);
}
BENCHMARK(BM_FramePath)->ArgName("rateCode")->Arg(20)->Arg(255);

}  // namespace
