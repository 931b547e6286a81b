#include "record/archive.h"

namespace kalvex::record {

Archive::Archive(std::unique_ptr<FileSink> sink, std::size_t capacity, Report report)
    : sink_(std::move(sink)), queue_(capacity), report_(std::move(report))
{
}

void Archive::add(const std::string& path, std::span<const std::uint8_t> record)
{
    queue_.push(path, record);
    if (queue_.dropped() != droppedReported_) {
        droppedReported_ = queue_.dropped();
        report_("write queue full: " + std::to_string(droppedReported_) +
                " oldest record(s) dropped so far");
    }
    // While the disk fails, retries come from the caller's timer, not from
    // every record.
    if (!failing_) drain();
}

bool Archive::drain()
{
    while (!queue_.empty()) {
        const PendingRecord& r = queue_.front();
        const FileSink::Result result = sink_->append(r.path, r.bytes);
        if (!result.ok) {
            ++errors_;
            if (!failing_)
                report_(result.error + "; records wait (" + std::to_string(queue_.size()) +
                        " queued) and are retried");
            failing_ = true;
            return false;
        }
        queue_.pop();
        ++written_;
        if (failing_) {
            failing_ = false;
            report_("writing again: the archive takes records");
        }
    }
    return true;
}

bool Archive::sync()
{
    const bool drained = drain();
    const FileSink::Result result = sink_->sync();
    if (!result.ok) {
        ++errors_;
        report_(result.error);
    }
    return drained && result.ok;
}

}  // namespace kalvex::record
