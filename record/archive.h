#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "record/file_sink.h"
#include "record/write_queue.h"

namespace kalvex::record {

// Records on their way to the day files. Each goes through the bounded
// queue, so a failing disk delays records but never stops the reading.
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
    void close() { sink_->closeAll(); }

    std::uint64_t recordsWritten() const { return written_; }
    std::uint64_t bytesWritten() const { return written_ * kRecordLength; }
    std::uint64_t writeErrors() const { return errors_; }
    std::uint64_t dropped() const { return queue_.dropped(); }
    std::size_t waiting() const { return queue_.size(); }
    bool failing() const { return failing_; }

private:
    std::unique_ptr<FileSink> sink_;
    WriteQueue queue_;
    Report report_;
    std::uint64_t written_ = 0;
    std::uint64_t errors_ = 0;
    std::uint64_t nextDropReport_ = 1;
    bool failing_ = false;
};

}  // namespace kalvex::record
