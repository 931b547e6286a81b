#include "record/archive.h"

namespace kalvex::record {

Archive::Archive(std::unique_ptr<FileSink> sink, std::size_t capacity, Report report)
    : sink_(std::move(sink)), queue_(capacity), report_(std::move(report))
{
}

void Archive::add(const std::string& path, std::span<const std::uint8_t> record)
{
    queue_.push(path, record);
    // Said at the first loss and each time it doubles: an hour of a full
    // disk must not become a message per record. The status line counts on.
    if (queue_.dropped() >= nextDropReport_) {
        report_("LOST: the write queue is full; " + std::to_string(queue_.dropped()) +
                " oldest record(s) dropped so far");
        nextDropReport_ = 2 * queue_.dropped();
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
