#pragma once

// The record ring: the newest records in a file of fixed size, each under a
// sequence number that goes on across restarts. Plain C++ and POSIX. One
// thread writes (append, sync); others may read at the same time (read,
// oldest, next, firstEndingAtOrAfter): a slot is published only once it is
// written, and a slot overwritten under a reader fails its crc or its seq, so
// a reader gets the record or nullopt, never a mix.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kalvex::ring {

inline constexpr std::size_t kRecordBytes = 512;

struct StreamId {
    std::string network, station, location, channel;
    bool operator==(const StreamId&) const = default;
};

struct RingRecord {
    std::uint64_t seq = 0;   // from 1, rising by one per record, never reused, kept across restarts
    std::int64_t start = 0;  // first sample, microseconds since 1970
    std::int64_t end = 0;    // last sample
    StreamId id;
    std::array<std::uint8_t, kRecordBytes> bytes{};
};

class Ring {
public:
    struct Limited {
        std::uint64_t freeBytes = 0;  // what the filesystem had free
        bool kept = false;            // left the size it was, else made or copied to it
    };
    struct Opened {
        std::unique_ptr<Ring> ring;
        std::string error;
        std::vector<std::string> notes;
        // Set when the room on its filesystem made the ring, or kept it, another
        // size than asked (room.h).
        std::optional<Limited> limited;
    };
    // Creates DIR and the ring file DIR/name if missing, its room taken for
    // real and no more than its filesystem can spare (room.h); checks an
    // existing one: a torn or corrupt end is cut back (notes say what was
    // cut), a sparse one gets its blocks, numbering goes on. error when it
    // cannot be used (names the path and the reason), e.g. another recorder
    // holds it, or there is no room.
    static Opened open(const std::string& dir, const std::string& name, std::uint64_t sizeBytes);

    // The one ring a folder held before rings were named by their recorder
    // (layout::kFormerFileName) becomes DIR/name, so that its records and
    // numbers go on: only when DIR/name is not there, no one holds it, and
    // its newest record is of `station`'s network, station and location (or
    // it holds none). Otherwise it is left as it is. Says what was done, if
    // anything.
    static std::optional<std::string> takeOverFormer(const std::string& dir,
                                                     const std::string& name,
                                                     const StreamId& station);

    // Marks the ring as closed cleanly, so the next open goes on at next().
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Returns its seq; record must be 512 bytes. 0 when it cannot be stored
    // at all (another size, codes too long for a slot): no number is used.
    // A write that fails still uses its number; read() gives nullopt for it.
    std::uint64_t append(const StreamId& id, std::int64_t start, std::int64_t end,
                         std::span<const std::uint8_t> record);
    std::uint64_t oldest() const { return oldest_; }  // first seq still held; == next() when empty
    std::uint64_t next() const { return next_; }      // the seq the next append gets
    // nullopt when not held or unreadable; a seq in [oldest(), next()) may be
    // either (a damaged slot, numbers skipped after a crash): go on to seq + 1.
    std::optional<RingRecord> read(std::uint64_t seq) const;
    // The first held record whose end >= time; next() if none.
    std::uint64_t firstEndingAtOrAfter(std::int64_t time) const;
    // Makes what was appended durable; false when some of it is not (a
    // failed write since the last sync, or the sync itself).
    bool sync();
    std::uint64_t capacity() const { return capacity_; }  // records it holds
    std::string error() const { return error_; }  // the last write/sync failure, empty when none
    // DIR/name, the file: what goes with this ring (the uplinks' cursors) is
    // named beside it.
    const std::string& path() const { return path_; }

private:
    Ring(int fd, std::string path, std::uint64_t capacity);
    // repair false: only looks, writes nothing (a file that may be left alone).
    void recover(std::vector<std::string>& notes, bool repair = true);
    bool resize(int dirFd, const std::string& name, std::uint64_t capacity,
                std::vector<std::string>& notes, std::string& error);
    bool writeHint(std::uint64_t next, std::uint64_t last, std::uint64_t reserve, bool clean);
    void wipe(std::uint64_t seq);
    std::uint64_t margin() const;
    // The record in seq's slot when the slot is whole and holds seq.
    std::optional<RingRecord> slot(std::uint64_t seq, std::uint32_t* crc = nullptr,
                                   std::uint32_t* prevCrc = nullptr) const;

    int fd_ = -1;
    std::string path_;
    std::uint64_t capacity_ = 0;
    std::atomic<std::uint64_t> oldest_ = 1;
    std::atomic<std::uint64_t> next_ = 1;
    // Every number below it may have been handed out: after a crash the
    // numbering goes on from here, so none is given twice.
    std::uint64_t reserve_ = 1;
    std::uint64_t generation_ = 0;
    std::uint64_t last_ = 0;  // the newest seq appended, 0 when none
    // next_ and last_ at the last sync: what a hint written between syncs claims.
    std::uint64_t syncedNext_ = 1;
    std::uint64_t syncedLast_ = 0;
    std::uint32_t lastCrc_ = 0;  // of next() - 1's slot as written, 0 when none
    std::uint64_t appendedSinceSync_ = 0;
    std::uint64_t lastInterval_ = 0;  // appends between the last two syncs
    bool failedSinceSync_ = false;
    bool dirty_ = false;  // written since the last sync
    std::string error_;
};

}  // namespace kalvex::ring
