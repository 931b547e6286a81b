#pragma once

// The ring file's bytes. A 4096-byte head: the fixed header (sector 0,
// written once when the file is made) and two hints (sectors 1 and 2,
// written in turn, so a torn hint leaves the other whole); then fixed-size
// slots, seq s in slot (s - 1) % capacity. Integers little-endian.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ring/ring.h"

namespace kalvex::ring::layout {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr std::size_t kSectorBytes = 512;
inline constexpr std::size_t kHintOffset[2] = {512, 1024};
inline constexpr std::size_t kMetaBytes = 64;
inline constexpr std::size_t kSlotBytes = kMetaBytes + kRecordBytes;
inline constexpr std::size_t kCodesBytes = 28;  // the four codes, each ended by a zero byte
// SeedLink's 24-bit numbers must each name one held record.
inline constexpr std::uint64_t kMaxCapacity = (std::uint64_t{1} << 24) - 1;
// Before rings were named by their recorder, a folder held one ring, by this name.
inline constexpr const char* kFormerFileName = "kalvex.ring";

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The records a file of `sizeBytes` holds, at most kMaxCapacity; 0 when not one fits.
std::uint64_t capacityFor(std::uint64_t sizeBytes);
inline std::uint64_t fileBytes(std::uint64_t capacity)
{
    return kHeadBytes + capacity * kSlotBytes;
}
inline std::uint64_t slotOffset(std::uint64_t seq, std::uint64_t capacity)
{
    return kHeadBytes + ((seq - 1) % capacity) * kSlotBytes;
}

enum class HeaderState { ok, foreign, damaged, otherVersion };
struct Header {
    HeaderState state = HeaderState::foreign;
    std::uint32_t version = 0;
    std::uint64_t capacity = 0;
};
void encodeHeader(std::uint64_t capacity, std::span<std::uint8_t, kSectorBytes> to);
Header decodeHeader(std::span<const std::uint8_t, kSectorBytes> from);

struct Hint {
    std::uint64_t generation = 0;  // the newer of the two whole hints counts
    std::uint64_t next = 1;        // next() when it was written
    std::uint64_t last = 0;        // the newest seq appended by then, 0 when none
    std::uint64_t reserve = 1;     // no number at or above it was handed out before the next hint
    bool clean = false;            // written at close: next is exact
};
void encodeHint(const Hint& hint, std::span<std::uint8_t, kSectorBytes> to);
std::optional<Hint> decodeHint(std::span<const std::uint8_t, kSectorBytes> from);

struct Slot {
    RingRecord record;
    std::uint32_t crc = 0;      // over everything after the crc field
    std::uint32_t prevCrc = 0;  // crc of seq - 1's slot when it was written, 0 when none
};
// false when the codes do not fit the slot (or hold a zero byte).
bool encodeSlot(const RingRecord& record, std::uint32_t prevCrc,
                std::span<std::uint8_t, kSlotBytes> to, std::uint32_t& crc);
// nullopt unless the slot is whole: its magic, its crc.
std::optional<Slot> decodeSlot(std::span<const std::uint8_t, kSlotBytes> from);
// The seq a slot names, whole or not.
std::uint64_t slotSeq(std::span<const std::uint8_t, kSlotBytes> from);

}  // namespace kalvex::ring::layout
