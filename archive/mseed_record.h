#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kalvex::record {

// The time one record covers: its first sample, and where a record that
// follows on would start (the last sample plus one sample period).
struct RecordSpan {
    std::int64_t start = 0;  // microseconds since 1970
    std::int64_t end = 0;
    double rate = 0;  // samples per second; 0 for a record without samples
};

// A whole 512-byte miniSEED record that libmseed reads; nothing for any
// other bytes. With `decode` its data frames must decode too, so a record
// torn inside them does not pass. libmseed's own complaints about such
// bytes are not printed: telling the operator is the caller's.
std::optional<RecordSpan> readRecordSpan(std::span<const std::uint8_t> bytes, bool decode = true);

// Bytes that may be the start of a record, or of one cut short: too few to
// tell, or a fixed header that passes libmseed's test.
bool beginsLikeRecord(std::span<const std::uint8_t> bytes);

}  // namespace kalvex::record
