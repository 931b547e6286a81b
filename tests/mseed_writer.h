#pragma once

// A miniSEED file of libmseed's own making: recordings that no code of ours
// wrote, for the simulator to replay.
#include <libmseed.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kalvex::testing {

// One trace as Steim-2 records of 512 bytes in memory, to be laid out in
// files as a test needs; `start` as "2026-12-15T12:00:00".
inline std::vector<std::vector<char>> mseedRecords(const char* station, const char* channel,
                                                   const char* start, double rate,
                                                   const std::vector<std::int32_t>& counts,
                                                   const char* location = "")
{
    MSTrace* mst = mst_init(nullptr);
    std::strcpy(mst->network, "XX");
    std::strncpy(mst->station, station, sizeof mst->station - 1);
    std::strncpy(mst->location, location, sizeof mst->location - 1);
    std::strncpy(mst->channel, channel, sizeof mst->channel - 1);
    mst->starttime = ms_timestr2hptime(const_cast<char*>(start));
    mst->samprate = rate;
    auto* samples = static_cast<std::int32_t*>(std::malloc(counts.size() * sizeof(std::int32_t)));
    std::memcpy(samples, counts.data(), counts.size() * sizeof(std::int32_t));
    mst->datasamples = samples;
    mst->numsamples = mst->samplecnt = static_cast<std::int64_t>(counts.size());
    mst->sampletype = 'i';
    std::vector<std::vector<char>> records;
    const auto keep = [](char* record, int length, void* into) {
        static_cast<std::vector<std::vector<char>>*>(into)->emplace_back(record, record + length);
    };
    std::int64_t packed = 0;
    mst_pack(mst, keep, &records, 512, DE_STEIM2, 1, &packed, 1, 0, nullptr);
    mst_free(&mst);
    return records;
}

inline bool writeRecords(const std::string& path, const std::vector<std::vector<char>>& records)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    for (const auto& r : records) std::fwrite(r.data(), 1, r.size(), f);
    return std::fclose(f) == 0;
}

// The same trace written to `path`; false when libmseed packs no record.
inline bool writeMseed(const std::string& path, const char* station, const char* channel,
                       const char* start, double rate, const std::vector<std::int32_t>& counts)
{
    const auto records = mseedRecords(station, channel, start, rate, counts);
    return !records.empty() && writeRecords(path, records);
}

}  // namespace kalvex::testing
