/*
 * Reads a miniSEED file through libmseed twice: first record by record, keeping each record's
 * header fields and decoded samples, then as traces that join records which follow on. readMseed
 * returns a ReadFile whose ok is set only when both passes succeed. On failure, error holds a
 * message and traces stays empty; records may already hold what the first pass read.
 */
#pragma once

// What libmseed's own reader makes of a file: the independent check of what
// the recorder writes.
#include <libmseed.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kalvex::testing {

// One record as libmseed decoded it; start and end are libmseed high-precision times, and samples
// holds that record's values alone.
struct ReadRecord {
    std::string source;  // NET_STA_LOC_CHAN
    std::int64_t start = 0;
    std::int64_t end = 0;  // last sample
    double rate = 0;
    int length = 0;
    int encoding = 0;
    std::vector<std::int32_t> samples;
};

struct ReadTrace {
    std::string source;
    std::int64_t start = 0;
    double rate = 0;
    std::vector<std::int32_t> samples;
};

struct ReadFile {
    bool ok = false;
    std::string error;
    std::vector<ReadRecord> records;
    std::vector<ReadTrace> traces;  // records joined where they follow on
};

inline ReadFile readMseed(const std::string& path)
{
    ReadFile out;
    MSRecord* msr = nullptr;
    int status = MS_NOERROR;
    // The last argument before verbose asks for the data to be unpacked, so each record arrives
    // with datasamples filled; the loop stops at the first status other than MS_NOERROR.
    while ((status = ms_readmsr(&msr, path.c_str(), 0, nullptr, nullptr, 1, 1, 0)) == MS_NOERROR) {
        ReadRecord r;
        char name[50];
        r.source = msr_srcname(msr, name, 0);
        r.start = msr->starttime;
        r.end = msr_endtime(msr);
        r.rate = msr->samprate;
        r.length = msr->reclen;
        r.encoding = msr->encoding;
        const auto* s = static_cast<const std::int32_t*>(msr->datasamples);
        r.samples.assign(s, s + msr->numsamples);
        out.records.push_back(std::move(r));
    }
    // A call with no file name makes libmseed release its record and close the file. It must run
    // before the error check, or a failed read would leak them.
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    // Only end-of-file counts as a clean finish; any other status is a read error, reported with
    // libmseed's own wording.
    if (status != MS_ENDOFFILE) {
        out.error = std::string("libmseed: ") + ms_errorstr(status);
        return out;
    }
    MSTraceGroup* group = nullptr;
    // Reads the whole file again, this time merged into traces. The -1.0 tolerances ask for
    // libmseed's default time and rate tolerances, and the data is unpacked as before.
    if (ms_readtraces(&group, path.c_str(), 0, -1.0, -1.0, 0, 1, 1, 0) != MS_NOERROR) {
        out.error = "libmseed could not read the traces";
        return out;
    }
    // Sorting puts the traces in a fixed order by source name and start, so tests can compare them
    // by position.
    mst_groupsort(group, 0);
    for (MSTrace* t = group->traces; t; t = t->next) {
        ReadTrace trace;
        char name[50];
        trace.source = mst_srcname(t, name, 0);
        trace.start = t->starttime;
        trace.rate = t->samprate;
        const auto* s = static_cast<const std::int32_t*>(t->datasamples);
        trace.samples.assign(s, s + t->numsamples);
        out.traces.push_back(std::move(trace));
    }
    // The group is freed only after every trace's samples have been copied out.
    mst_freegroup(&group);
    out.ok = true;
    return out;
}

}  // namespace kalvex::testing
