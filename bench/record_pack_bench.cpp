// Packing throughput in process: counts to Steim-2 records through the real
// libmseed packer, and whole frames through the recorder to a disk that only
// counts bytes. Items are samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "archive/archive.h"
#include "archive/sds.h"
#include "fakes/memory_sink.h"
#include "platform/mseed_packer.h"
#include "record/recorder.h"

namespace kalvex::record {
namespace {

std::vector<std::int32_t> samples(bool noise, std::size_t n)
{
    std::vector<std::int32_t> s(n);
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::int32_t> any(-8388608, 8388607);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = noise ? any(rng) : static_cast<std::int32_t>(4e6 * std::sin(0.005 * double(i)));
    return s;
}

// One second at 1275 sps at a time, as frames bring them.
void BM_PackOneTrace(benchmark::State& state)
{
    const auto frame = samples(state.range(0) != 0, 1275);
    auto packer = makeMseedPacker();
    packer->begin({"XX", "KALVX", "00", "GHZ"}, 0, 1275);
    std::size_t bytes = 0;
    const TracePacker::RecordHandler count = [&](std::span<const std::uint8_t> r) {
        bytes += r.size();
    };
    for (auto _ : state) {
        packer->append(frame);
        packer->pack(false, count);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * 1275);
    state.counters["bytes/sample"] =
        benchmark::Counter(static_cast<double>(bytes) / (1275.0 * state.iterations()));
}
BENCHMARK(BM_PackOneTrace)->ArgName("noise")->Arg(0)->Arg(1);

// A three-channel frame at rate code 255 through the whole recorder.
void BM_RecordFrame(benchmark::State& state)
{
    const auto counts = samples(state.range(0) != 0, 3 * 1275);
    std::vector<std::uint8_t> block;
    for (const std::int32_t c : counts) {
        const auto code = static_cast<std::uint32_t>(c + 8388608);
        block.insert(block.end(),
                     {std::uint8_t(code), std::uint8_t(code >> 8), std::uint8_t(code >> 16)});
    }
    testing::MemoryDisk disk;
    disk.keep = false;
    Archive archive(std::make_unique<testing::MemorySink>(disk), 1 << 16,
                    [](const std::string&) {});
    Recorder recorder({"/a", {}, ChannelSet::Ch1Ch2Ch3, ClockSource::Host}, makeMseedPacker,
                      archive, [](const std::string&) {});
    std::int64_t t = 1'800'000'000LL * kMicrosPerSecond;
    FrameHeader header;
    header.rateCode = 255;
    for (auto _ : state) {
        recorder.frame(block, ChannelSet::Ch1Ch2Ch3, header, t);
        t += kMicrosPerSecond;
    }
    state.SetItemsProcessed(state.iterations() * 3 * 1275);
}
BENCHMARK(BM_RecordFrame)->ArgName("noise")->Arg(0)->Arg(1);

}  // namespace
}  // namespace kalvex::record
