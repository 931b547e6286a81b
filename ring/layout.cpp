/*
 * Turns the ring file's header sector, its two hint sectors and each slot into bytes at fixed
 * offsets, and back again. Every integer is written little-endian through put/get, and each piece
 * is guarded by a CRC-32 over its fields. The decoders check magic and CRC first, then hand back a
 * state or nullopt rather than a partial value. encodeSlot also returns the slot's crc, so the
 * caller can store it as the next slot's prevCrc and chain records in seq order.
 */
#include "ring/layout.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kalvex::ring::layout {
namespace {

// A sector that does not begin with these bytes is reported as foreign, which is Header's default
// state.
constexpr std::array<std::uint8_t, 8> kHeaderMagic = {'K', 'A', 'L', 'V', 'X', 'R', 'N', 'G'};
constexpr std::uint32_t kHintMagic = 0x54484b52;  // "RKHT"
constexpr std::uint32_t kSlotMagic = 0x4c534b52;  // "RKSL"

// The lookup table for the table-driven reflected CRC-32, built at compile time; crc32 uses one
// entry per byte.
constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();

void put32(std::uint8_t* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* at)
{
    std::uint32_t v = 0;
    // Reads from the highest byte down, so bytes 01 00 00 00 give 1.
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
std::uint64_t get64(const std::uint8_t* at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// Header: magic 0, version 8, slot bytes 12, record bytes 16, head bytes 20,
// capacity 24, crc of the 32 bytes before it 32.
constexpr std::size_t kHeaderCrcAt = 32;
// Hint and slot: magic 0, crc 4 of what follows up to `covered`.
constexpr std::size_t kHintCovered = 48;

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes)
{
    // The register starts at all ones and is inverted at the end, so an empty span gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint64_t capacityFor(std::uint64_t sizeBytes)
{
    // Example: kHeadBytes + 2 * kSlotBytes + 100 bytes gives 2, since the partial slot left over
    // is dropped. Anything past kMaxCapacity slots is ignored.
    if (sizeBytes < kHeadBytes) return 0;
    return std::min<std::uint64_t>((sizeBytes - kHeadBytes) / kSlotBytes, kMaxCapacity);
}

void encodeHeader(std::uint64_t capacity, std::span<std::uint8_t, kSectorBytes> to)
{
    // The whole sector is zeroed first, so the unused bytes after the crc are the same in every
    // write.
    std::fill(to.begin(), to.end(), 0);
    std::copy(kHeaderMagic.begin(), kHeaderMagic.end(), to.begin());
    put32(&to[8], kVersion);
    put32(&to[12], kSlotBytes);
    put32(&to[16], kRecordBytes);
    put32(&to[20], kHeadBytes);
    put64(&to[24], capacity);
    put32(&to[kHeaderCrcAt], crc32(to.first(kHeaderCrcAt)));
}

Header decodeHeader(std::span<const std::uint8_t, kSectorBytes> from)
{
    Header header;
    if (!std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), from.begin())) return header;
    // From here on, any rejection other than a version mismatch reports damaged, including a
    // geometry or capacity that does not match this program's.
    header.state = HeaderState::damaged;
    if (get32(&from[kHeaderCrcAt]) != crc32(from.first(kHeaderCrcAt))) return header;
    header.version = get32(&from[8]);
    // A different version returns before the geometry checks, because another format may lay out
    // these fields differently.
    if (header.version != kVersion) {
        header.state = HeaderState::otherVersion;
        return header;
    }
    header.capacity = get64(&from[24]);
    if (get32(&from[12]) != kSlotBytes || get32(&from[16]) != kRecordBytes ||
        get32(&from[20]) != kHeadBytes || header.capacity == 0 || header.capacity > kMaxCapacity)
        return header;
    header.state = HeaderState::ok;
    return header;
}

void encodeHint(const Hint& hint, std::span<std::uint8_t, kSectorBytes> to)
{
    std::fill(to.begin(), to.end(), 0);
    put32(&to[0], kHintMagic);
    put64(&to[8], hint.generation);
    put64(&to[16], hint.next);
    put64(&to[24], hint.reserve);
    put32(&to[32], hint.clean ? 1 : 0);
    put64(&to[40], hint.last);
    // The crc is written last because it covers bytes 8 to 47, which hold every field above.
    put32(&to[4], crc32(to.subspan(8, kHintCovered - 8)));
}

std::optional<Hint> decodeHint(std::span<const std::uint8_t, kSectorBytes> from)
{
    if (get32(&from[0]) != kHintMagic ||
        get32(&from[4]) != crc32(from.subspan(8, kHintCovered - 8)))
        return std::nullopt;
    Hint hint;
    hint.generation = get64(&from[8]);
    hint.next = get64(&from[16]);
    hint.reserve = get64(&from[24]);
    // Only an exact 1 counts as clean; any other value reads as a crash.
    hint.clean = get32(&from[32]) == 1;
    hint.last = get64(&from[40]);
    // Even a whole hint is refused when its numbers contradict each other. Example: next 5, last
    // 4, reserve 5 passes; last 5 or reserve 4 fails.
    if (hint.next == 0 || hint.reserve < hint.next || hint.last >= hint.next) return std::nullopt;
    return hint;
}

// Slot: magic 0, crc 4, seq 8, start 16, end 24, prevCrc 32, codes 36,
// record 64.
bool encodeSlot(const RingRecord& record, std::uint32_t prevCrc,
                std::span<std::uint8_t, kSlotBytes> to, std::uint32_t& crc)
{
    const StreamId& id = record.id;
    // Zero-initialised, so each code's terminator and the padding after the last code are zero
    // without being written.
    std::array<std::uint8_t, kCodesBytes> codes{};
    std::size_t at = 0;
    for (const std::string* code : {&id.network, &id.station, &id.location, &id.channel}) {
        // A code holding a zero byte would end early when decoded, so it is refused. Example:
        // codes of 2, 4, 0 and 3 characters take 3 + 5 + 1 + 4 = 13 of the 28 bytes.
        if (at + code->size() + 1 > codes.size() || code->find('\0') != std::string::npos)
            return false;
        std::memcpy(codes.data() + at, code->data(), code->size());
        at += code->size() + 1;
    }
    // Bytes 0 to 63 are filled exactly: 36 bytes of fixed fields, then 28 bytes of codes, equal to
    // kMetaBytes.
    put32(&to[0], kSlotMagic);
    put64(&to[8], record.seq);
    // Signed times are stored in their two's-complement bits, and decodeSlot casts them back.
    put64(&to[16], static_cast<std::uint64_t>(record.start));
    put64(&to[24], static_cast<std::uint64_t>(record.end));
    put32(&to[32], prevCrc);
    std::copy(codes.begin(), codes.end(), to.begin() + 36);
    std::copy(record.bytes.begin(), record.bytes.end(), to.begin() + kMetaBytes);
    // The crc covers everything after its own field, prevCrc included, so a change anywhere in a
    // slot or in its link breaks it.
    crc = crc32(to.subspan(8));
    put32(&to[4], crc);
    return true;
}

std::optional<Slot> decodeSlot(std::span<const std::uint8_t, kSlotBytes> from)
{
    if (get32(&from[0]) != kSlotMagic) return std::nullopt;
    Slot slot;
    slot.crc = get32(&from[4]);
    // The slot's seq is not compared with its position here; Ring::slot checks it against the seq
    // it asked for.
    if (slot.crc != crc32(from.subspan(8))) return std::nullopt;
    RingRecord& r = slot.record;
    r.seq = get64(&from[8]);
    r.start = static_cast<std::int64_t>(get64(&from[16]));
    r.end = static_cast<std::int64_t>(get64(&from[24]));
    slot.prevCrc = get32(&from[32]);
    const char* codes = reinterpret_cast<const char*>(&from[36]);
    std::size_t at = 0;
    for (std::string* code : {&r.id.network, &r.id.station, &r.id.location, &r.id.channel}) {
        const std::size_t len = ::strnlen(codes + at, kCodesBytes - at);
        // A code with no zero byte before the end of the 28 bytes makes the whole slot unreadable.
        if (at + len >= kCodesBytes) return std::nullopt;
        code->assign(codes + at, len);
        at += len + 1;
    }
    std::copy(from.begin() + kMetaBytes, from.end(), r.bytes.begin());
    return slot;
}

std::uint64_t slotSeq(std::span<const std::uint8_t, kSlotBytes> from)
{
    // Neither magic nor crc is checked, so Ring::recover can tell a torn slot that still carries
    // its number from one never written.
    return get64(&from[8]);
}

}  // namespace kalvex::ring::layout
