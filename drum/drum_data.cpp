#include "drum/drum_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace kalvex::drum {

DrumData::DrumData(std::string root, StreamId stream, FilterSpec filter, Rows rows)
    : root_(std::move(root)), stream_(std::move(stream)), filter_(filter), rows_(rows)
{
}

RunSink DrumData::sink()
{
    return [this](std::int64_t start, double rate, std::span<const std::int32_t> counts) {
        changedFrom_ = std::min(changedFrom_, start);
        feed_->add(start, rate, counts);
    };
}

ReadCounts DrumData::load()
{
    envelope_ = std::make_unique<Envelope>(rows_.first(), rows_.span());
    feed_ = std::make_unique<TraceFeed>(*envelope_, filter_);
    offsets_.clear();
    counts_ = {};
    const std::int64_t from = rows_.first();
    for (const auto& path : dayFiles(root_, stream_, from - 60 * kMicros, rows_.end)) {
        const FileRead read = readDayFile(path, 0, from, rows_.end, sink());
        offsets_[path] = read.offset;
        counts_ += read.counts;
    }
    changedFrom_ = kNone;
    return counts_;
}

void DrumData::moveEnd(std::int64_t end)
{
    if (end > rows_.end) {
        rows_ = Rows{end, rows_.rowMicros, rows_.count};
        envelope_->moveStart(rows_.first());
    }
}

ReadCounts DrumData::follow(std::int64_t end)
{
    moveEnd(end);
    ReadCounts gained;
    // The day of the newest sample and the days after it, read on.
    const std::int64_t since = std::max(envelope_->latest(), rows_.first());
    for (const auto& path : dayFiles(root_, stream_, since, rows_.end)) {
        const FileRead read = readDayFile(path, offsets_[path], rows_.first(), rows_.end, sink());
        offsets_[path] = read.offset;
        gained += read.counts;
    }
    counts_ += gained;
    return gained;
}

RecordInfo DrumData::addRecord(std::span<const char> record, std::int64_t notAfter)
{
    const RunSink feed = sink();
    const RecordInfo info =
        decodeRecord(record, stream_,
                     [&](std::int64_t start, double rate, std::span<const std::int32_t> counts) {
                         // Nothing right of the end is drawn: a record's newest samples
                         // would wait for the next follow, and past the newest row's end
                         // they would find no bin at all. A period past the last: the
                         // feed lines a record up with the one before by up to half one.
                         if (!counts.empty() && rate > 0) {
                             const double period = kMicros / rate;
                             const std::int64_t last =
                                 start + std::llround(static_cast<double>(counts.size()) * period);
                             moveEnd(std::min(last + 1, notAfter));
                         }
                         feed(start, rate, counts);
                     });
    switch (info.kind) {
        case RecordKind::Samples:
            ++live_.records;
            break;
        case RecordKind::Corrupt:
            ++live_.corrupt;
            break;
        case RecordKind::Other:
            ++live_.other;
            break;
        case RecordKind::Elsewhere:
            ++live_.elsewhere;
            break;
    }
    return info;
}

bool archiveReadable(const std::string& root)
{
    if (::access(root.c_str(), R_OK | X_OK) == 0) return true;
    return errno != EACCES;
}

}  // namespace kalvex::drum
