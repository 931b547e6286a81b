// The record ring on this machine's disk: a second's records at the highest
// rate with the sync the recorder makes once a second, and opening a full
// ring of the default size (1 GiB), warm and with its pages dropped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ring/layout.h"
#include "ring/ring.h"

namespace kalvex::ring {
namespace {

// A folder of its own, removed at exit.
class Scratch {
public:
    Scratch()
    {
        char name[] = "/tmp/kalvex_ring_bench_XXXXXX";
        if (const char* made = ::mkdtemp(name)) path_ = made;
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const StreamId kChannels[] = {
    {"XX", "KALVX", "00", "HHZ"}, {"XX", "KALVX", "00", "HHN"}, {"XX", "KALVX", "00", "HHE"}};

long rssKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// 1275 sps of 24-bit noise is about 13 full records a channel a second,
// and the flush's partial record makes 14.
constexpr int kRecordsPerChannelSecond = 14;

void BM_RingSecondAt1275x3(benchmark::State& state)
{
    Scratch scratch;
    auto opened = Ring::open(scratch.path(), "XX.KALVX.00.ring", 64ull << 20);
    if (!opened.ring) return state.SkipWithError(opened.error.c_str());
    Ring& ring = *opened.ring;
    std::array<std::uint8_t, kRecordBytes> record{};
    std::int64_t t = 0;
    for (auto _ : state) {
        for (const StreamId& id : kChannels)
            for (int i = 0; i < kRecordsPerChannelSecond; ++i) {
                record[100] = static_cast<std::uint8_t>(i);
                ring.append(id, t, t + 70'000, record);
                t += 1;
            }
        if (state.range(0) && !ring.sync()) state.SkipWithError(ring.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * 3 * kRecordsPerChannelSecond);
}
BENCHMARK(BM_RingSecondAt1275x3)->ArgName("sync")->Arg(0)->Arg(1)->UseRealTime();

// The default size, filled past its end once (about 1.9 M records).
const std::string& fullRing()
{
    static Scratch scratch;
    static bool made = false;
    if (!made) {
        auto opened = Ring::open(scratch.path(), "XX.KALVX.00.ring", 1ull << 30);
        if (opened.ring) {
            std::array<std::uint8_t, kRecordBytes> record{};
            const std::uint64_t n = opened.ring->capacity() + 1000;
            for (std::uint64_t i = 0; i < n; ++i)
                opened.ring->append(kChannels[i % 3], std::int64_t(i) * 25'000,
                                    std::int64_t(i) * 25'000 + 70'000, record);
            opened.ring->sync();
        }
        made = true;
    }
    return scratch.path();
}

// How the ring was left: 0 closed cleanly, 1 a crash (its newest hint
// unclean, the widest reserve), 2 both hints damaged (every slot read);
// cold: none of its pages cached.
void leaveAs(const std::string& dir, int how, bool cold)
{
    const std::string path = dir + "/XX.KALVX.00.ring";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    std::array<std::uint8_t, layout::kSectorBytes> sector{};
    std::optional<layout::Hint> newest;
    std::size_t where = 0;
    for (const std::size_t at : layout::kHintOffset) {
        if (::pread(fd, sector.data(), sector.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(sector.size()))
            continue;
        const auto hint = layout::decodeHint(sector);
        if (hint && (!newest || hint->generation > newest->generation)) {
            newest = hint;
            where = at;
        }
    }
    if (newest && how == 1) {
        newest->clean = false;
        newest->reserve = newest->next + 4096;
        layout::encodeHint(*newest, sector);
        (void)::pwrite(fd, sector.data(), sector.size(), static_cast<off_t>(where));
    } else if (how == 2) {
        sector.fill(0xA5);
        for (const std::size_t at : layout::kHintOffset)
            (void)::pwrite(fd, sector.data(), sector.size(), static_cast<off_t>(at));
    }
    ::fdatasync(fd);
    if (cold) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void BM_RingOpenFull1GiB(benchmark::State& state)
{
    const std::string& dir = fullRing();
    const int how = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    long rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        leaveAs(dir, how, cold);
        state.ResumeTiming();
        auto opened = Ring::open(dir, "XX.KALVX.00.ring", 1ull << 30);
        if (!opened.ring) return state.SkipWithError(opened.error.c_str());
        benchmark::DoNotOptimize(opened.ring->next());
        state.PauseTiming();
        rss = rssKb();
        opened.ring.reset();
        state.ResumeTiming();
    }
    state.counters["rss_kB"] = static_cast<double>(rss);
}
BENCHMARK(BM_RingOpenFull1GiB)
    ->ArgNames({"left", "cold"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
}  // namespace kalvex::ring
