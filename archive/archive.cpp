#include "archive/archive.h"

#include "archive/mseed_record.h"
#include "archive/sds.h"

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
        if (!result.note.empty()) report_(result.note);
        if (!result.ok) {
            ++errors_;
            if (!failing_)
                report_(result.error + "; records wait (" + std::to_string(queue_.size()) +
                        " queued) and are retried");
            failing_ = true;
            return false;
        }
        follow(r.path, result, r.bytes);
        dayFiles_.insert(r.path);
        queue_.pop();
        ++written_;
        if (failing_) {
            failing_ = false;
            report_("writing again: the archive takes records");
        }
    }
    return true;
}

void Archive::follow(const std::string& path, const FileSink::Result& written,
                     std::span<const std::uint8_t> record)
{
    if (written.opened) {
        if (written.fileEnd)
            ends_[path] = *written.fileEnd;
        else
            ends_.erase(path);
    }
    // The packer's own record: its header is enough.
    const auto span = readRecordSpan(record, false);
    if (!span) return;
    const auto end = ends_.find(path);
    // Within half a sample is the same instant, as for a run that goes on.
    const auto half = span->rate > 0 ? static_cast<std::int64_t>(500'000 / span->rate) : 0;
    if (end != ends_.end() && span->start < end->second - half) {
        ++overlaps_;
        // Once a day file: a clock that keeps stepping back is counted on.
        if (toldOverlap_.insert(path).second)
            report_("overlap: records from " + isoTime(span->start) + " go into " + path +
                    ", which holds records up to " + isoTime(end->second) +
                    "; both are kept, and the file is no longer in time order");
    }
    ends_[path] = span->end;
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
