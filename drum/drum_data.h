#pragma once

// One channel's drum in memory: the hours read from the archive, then the
// day files followed as the recorder flushes them.
#include <map>
#include <memory>
#include <string>

#include "drum/archive.h"
#include "drum/envelope.h"
#include "drum/layout.h"
#include "drum/trace_feed.h"

namespace kalvex::drum {

class DrumData {
public:
    DrumData(std::string root, StreamId stream, FilterSpec filter, Rows rows);

    // Everything again, for a new filter or at start.
    ReadCounts load();
    // What the day files gained since; moves the rows on to `end`.
    ReadCounts follow(std::int64_t end);
    void setFilter(FilterSpec filter) { filter_ = filter; }

    const Envelope& envelope() const { return *envelope_; }
    const Rows& rows() const { return rows_; }
    const StreamId& stream() const { return stream_; }
    const FilterSpec& filter() const { return filter_; }
    const ReadCounts& counts() const { return counts_; }
    const FeedCounts& feedCounts() const { return feed_->counts(); }

private:
    RunSink sink();

    std::string root_;
    StreamId stream_;
    FilterSpec filter_;
    Rows rows_;
    std::unique_ptr<Envelope> envelope_;
    std::unique_ptr<TraceFeed> feed_;
    std::map<std::string, std::uint64_t> offsets_;  // day file: bytes read
    ReadCounts counts_;
};

}  // namespace kalvex::drum
