/*
 * Holds a bounded first-in, first-out list of records waiting to be written, each paired with its
 * file path. When a push or a smaller capacity exceeds the bound, the oldest records are discarded
 * and counted. hourOfRecords estimates a bound.
 */
#include "archive/write_queue.h"

#include <algorithm>
#include <cstring>

namespace kalvex::record {

void WriteQueue::push(const std::string& path, std::span<const std::uint8_t> record)
{
    PendingRecord& r = records_.emplace_back();
    r.path = path;
    // Copies at most kRecordLength bytes, and a shorter record leaves the rest of the array zero.
    std::memcpy(r.bytes.data(), record.data(), std::min(record.size(), r.bytes.size()));
    trim();
}

void WriteQueue::setCapacity(std::size_t capacity)
{
    capacity_ = capacity < 1 ? 1 : capacity;
    trim();
}

void WriteQueue::trim()
{
    while (records_.size() > capacity_) {
        records_.pop_front();
        ++dropped_;
    }
}

std::size_t hourOfRecords(int channels, int rate)
{
    constexpr std::size_t kLeastSamplesPerRecord = 100;
    const std::size_t samples = static_cast<std::size_t>(std::max(channels, 1)) *
                                static_cast<std::size_t>(std::max(rate, 1)) * 3600;
    // Partial records at each flush add one per trace at most every second.
    const std::size_t partials = static_cast<std::size_t>(std::max(channels, 1)) * 3600;
    // E.g. 3 channels at 100 sps: 1,080,000 / 100 + 10,800 = 21,600 records.
    return samples / kLeastSamplesPerRecord + partials;
}

}  // namespace kalvex::record
