#pragma once

// A miniSEED file of libmseed's own making: recordings that no code of ours
// wrote, for the simulator to replay.
#include <libmseed.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kalvex::testing {

// One trace, Steim-2 in 512-byte records; `start` as "2026-12-15T12:00:00".
// False when libmseed writes no record.
inline bool writeMseed(const std::string& path, const char* station, const char* channel,
                       const char* start, double rate, const std::vector<std::int32_t>& counts)
{
    MSTrace* mst = mst_init(nullptr);
    std::strcpy(mst->network, "XX");
    std::strncpy(mst->station, station, sizeof mst->station - 1);
    std::strncpy(mst->channel, channel, sizeof mst->channel - 1);
    mst->starttime = ms_timestr2hptime(const_cast<char*>(start));
    mst->samprate = rate;
    // libmseed frees the samples with the trace.
    auto* samples = static_cast<std::int32_t*>(std::malloc(counts.size() * sizeof(std::int32_t)));
    std::memcpy(samples, counts.data(), counts.size() * sizeof(std::int32_t));
    mst->datasamples = samples;
    mst->numsamples = mst->samplecnt = static_cast<std::int64_t>(counts.size());
    mst->sampletype = 'i';
    const int records = mst_writemseed(mst, path.c_str(), 1, 512, DE_STEIM2, 1, 0);
    mst_free(&mst);
    return records > 0;
}

}  // namespace kalvex::testing
