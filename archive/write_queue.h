#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "platform/trace_packer.h"

namespace kalvex::record {

struct PendingRecord {
    std::string path;
    std::array<std::uint8_t, kRecordLength> bytes{};
};

// Records waiting for the disk, oldest first. Full, it drops the oldest to
// take a new one and counts what it dropped.
class WriteQueue {
public:
    explicit WriteQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    void push(const std::string& path, std::span<const std::uint8_t> record);
    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }
    const PendingRecord& front() const { return records_.front(); }
    void pop() { records_.pop_front(); }

    std::size_t capacity() const { return capacity_; }
    // Grows or shrinks the bound; shrinking drops the oldest beyond it.
    void setCapacity(std::size_t capacity);
    std::uint64_t dropped() const { return dropped_; }

private:
    void trim();

    std::size_t capacity_;
    std::deque<PendingRecord> records_;
    std::uint64_t dropped_ = 0;
};

// An hour of records for `channels` traces at `rate`: a 512-byte Steim-2
// record holds at least about a hundred 24-bit samples.
std::size_t hourOfRecords(int channels, int rate);

}  // namespace kalvex::record
