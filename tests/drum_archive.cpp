// kalvex_drum_archive ROOT END HOURS RATE [STATION]: an SDS archive of one
// channel, XX.STATION.00.EHZ (STATION default DRUM1), of libmseed's making,
// for the drum's GUI test, its screenshot and its bench: HOURS of noise at
// RATE sps up to END (UTC, 2026-12-15T12:00:00), with a quake in the middle.
// Written a minute at a time, so a day at 1275 sps needs little memory.
#include <libmseed.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/sds.h"
#include "drum/layout.h"

namespace {

constexpr std::int64_t kMicros = 1'000'000;

void writeRecord(char* record, int length, void* file)
{
    std::fwrite(record, 1, static_cast<std::size_t>(length), static_cast<std::FILE*>(file));
}

[[noreturn]] void usage()
{
    std::fputs("Usage: kalvex_drum_archive ROOT END HOURS RATE [STATION]\n", stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 6) usage();
    const std::string root = argv[1];
    std::int64_t end = 0;
    if (!kalvex::drum::parseUtc(argv[2], end)) usage();
    const int hours = std::atoi(argv[3]);
    const double rate = std::atof(argv[4]);
    const std::string station = argc > 5 ? argv[5] : "DRUM1";
    if (hours < 1 || rate <= 0 || rate > 10000 || station.empty() || station.size() > 5) usage();

    const std::int64_t start = end - hours * 3600 * kMicros;
    const std::int64_t quake = start + (end - start) / 2;
    std::uint32_t noise = 12345;
    std::vector<std::int32_t> counts;
    std::uint64_t samples = 0;
    // A minute a call: records end at each minute, as they may where the
    // recorder flushes; none spans midnight.
    for (std::int64_t t = start; t < end; t += 60 * kMicros) {
        const std::string path = kalvex::record::sdsPath(root, "XX", station, "00", "EHZ", t);
        const std::string dir = path.substr(0, path.rfind('/'));
        if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
        std::FILE* file = std::fopen(path.c_str(), "ab");
        if (!file) {
            std::perror(path.c_str());
            return 1;
        }
        const auto n = static_cast<std::size_t>(std::llround(60 * rate));
        counts.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const double at = double(t - start) / kMicros + k / rate;
            noise = noise * 1664525u + 1013904223u;
            double v = 300 * std::sin(2 * M_PI * at / 7) + int(noise >> 22) - 512;
            const double since = double(t - quake) / kMicros + k / rate;
            if (since >= 0 && since < 600)
                v += 400000 * std::exp(-since / 60) * std::sin(2 * M_PI * 1.5 * since);
            counts[k] = static_cast<std::int32_t>(v);
        }
        MSTrace* mst = mst_init(nullptr);
        std::strcpy(mst->network, "XX");
        std::strcpy(mst->station, station.c_str());
        std::strcpy(mst->location, "00");
        std::strcpy(mst->channel, "EHZ");
        mst->starttime = t;  // hptime is in microseconds
        mst->samprate = rate;
        auto* data = static_cast<std::int32_t*>(std::malloc(n * sizeof(std::int32_t)));
        std::memcpy(data, counts.data(), n * sizeof(std::int32_t));
        mst->datasamples = data;
        mst->numsamples = mst->samplecnt = static_cast<std::int64_t>(n);
        mst->sampletype = 'i';
        std::int64_t packed = 0;
        mst_pack(mst, writeRecord, file, 512, DE_STEIM2, 1, &packed, 1, 0, nullptr);
        mst_free(&mst);
        samples += static_cast<std::uint64_t>(packed);
        if (std::fclose(file) != 0) return 1;
    }
    std::printf("%llu samples\n", static_cast<unsigned long long>(samples));
    return 0;
}
