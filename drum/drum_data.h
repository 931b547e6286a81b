#pragma once

// One channel's drum in memory: the hours read from the archive, then the
// day files followed as the recorder flushes them, and records from a
// SeedLink server beside them (whichever brings a sample first draws it).
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "drum/archive.h"
#include "drum/envelope.h"
#include "drum/layout.h"
#include "drum/trace_feed.h"

namespace kalvex::drum {

struct LiveCounts {
    std::uint64_t records = 0;    // data records of the stream
    std::uint64_t corrupt = 0;    // skipped: not miniSEED, or data that does not decode
    std::uint64_t other = 0;      // no integer samples (logs, floats)
    std::uint64_t elsewhere = 0;  // another stream's
};

class DrumData {
public:
    DrumData(std::string root, StreamId stream, FilterSpec filter, Rows rows);

    // Everything again, for a new filter or at start.
    ReadCounts load();
    // What the day files gained since; moves the rows on to `end`.
    ReadCounts follow(std::int64_t end);
    // The rows moved on to `end` (a new row when one is due).
    void moveEnd(std::int64_t end);
    void setFilter(FilterSpec filter) { filter_ = filter; }
    // A record from the server, through the same feed as the day files'.
    // The drum's end moves on past its last sample at once, not at the
    // next follow, though not past `notAfter` (a record's clock far off
    // cannot carry the drum away).
    RecordInfo addRecord(std::span<const char> record,
                         std::int64_t notAfter = std::numeric_limits<std::int64_t>::max());
    // The earliest sample time fed since the last call, or since load(),
    // which draws everything; INT64_MAX when none. A late day file or a
    // record across a row's end reaches back past the newest row.
    std::int64_t takeChangedFrom() { return std::exchange(changedFrom_, kNone); }

    const Envelope& envelope() const { return *envelope_; }
    const Rows& rows() const { return rows_; }
    const StreamId& stream() const { return stream_; }
    const FilterSpec& filter() const { return filter_; }
    const ReadCounts& counts() const { return counts_; }
    const FeedCounts& feedCounts() const { return feed_->counts(); }
    const LiveCounts& liveCounts() const { return live_; }

private:
    RunSink sink();
    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

    std::string root_;
    StreamId stream_;
    FilterSpec filter_;
    Rows rows_;
    std::unique_ptr<Envelope> envelope_;
    std::unique_ptr<TraceFeed> feed_;
    std::map<std::string, std::uint64_t> offsets_;  // day file: bytes read
    ReadCounts counts_;
    LiveCounts live_;
    std::int64_t changedFrom_ = kNone;
};

// False where ROOT is there but this user may not read it (the service's
// archive belongs to its own user): the hours then come from the server.
bool archiveReadable(const std::string& root);

}  // namespace kalvex::drum
