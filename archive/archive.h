#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "archive/file_sink.h"
#include "archive/write_queue.h"

namespace kalvex::record {

// Records on their way to the day files. Each goes through the bounded
// queue, so a failing disk delays records but never stops the reading.
// A record that starts before the end of what its day file holds (a clock
// stepped back, a restart with an earlier time) is written all the same,
// and counted and told as an overlap: readers that take a day file as
// sorted in time must be warned.
class Archive {
public:
    using Report = std::function<void(const std::string& message)>;

    Archive(std::unique_ptr<FileSink> sink, std::size_t capacity, Report report);

    // Queues the record for `path` and writes what the disk takes.
    void add(const std::string& path, std::span<const std::uint8_t> record);
    // Writes queued records, oldest first, until one fails or none is left.
    // True when the queue is empty.
    bool drain();
    // Drains and forces to disk; false when something is still unwritten.
    bool sync();
    void setCapacity(std::size_t capacity) { queue_.setCapacity(capacity); }
    std::size_t capacity() const { return queue_.capacity(); }
    // While the disk fails the queue holds about an hour of records of
    // `channels` traces at `rate`.
    void holdAnHour(int channels, int rate) { setCapacity(hourOfRecords(channels, rate)); }
    void close() { sink_->closeAll(); }

    std::uint64_t recordsWritten() const { return written_; }
    std::uint64_t bytesWritten() const { return written_ * kRecordLength; }
    std::uint64_t writeErrors() const { return errors_; }
    std::uint64_t dropped() const { return queue_.dropped(); }
    std::size_t waiting() const { return queue_.size(); }
    std::uint64_t overlaps() const { return overlaps_; }
    // Day files that took a record in this run.
    std::size_t dayFiles() const { return dayFiles_.size(); }
    bool failing() const { return failing_; }

private:
    void follow(const std::string& path, const FileSink::Result& written,
                std::span<const std::uint8_t> record);

    std::unique_ptr<FileSink> sink_;
    WriteQueue queue_;
    Report report_;
    std::uint64_t written_ = 0;
    std::uint64_t errors_ = 0;
    std::uint64_t nextDropReport_ = 1;
    std::uint64_t overlaps_ = 0;
    std::map<std::string, std::int64_t> ends_;  // per day file, where its last record ends
    std::set<std::string> toldOverlap_;
    std::set<std::string> dayFiles_;
    bool failing_ = false;
};

}  // namespace kalvex::record
