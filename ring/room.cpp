/*
 * Decides how big a ring file may be, given its filesystem's free room, and takes that room for
 * real. planRoom only decides: it weighs the records wanted, the file found and the free bytes
 * that freeBytesAt reads from the folder, and names one step. allocateRoom then gives the file its
 * blocks, with fallocate or by writing zeros. sizeText turns a byte count into text.
 */
#include "ring/room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "ring/layout.h"

namespace kalvex::ring {
namespace {

// Zeros into [from, to) of fd; errno on failure.
int writeZeros(int fd, std::uint64_t from, std::uint64_t to)
{
    // One 64 KiB buffer of zeros, made once and shared by every call; each pwrite puts at most
    // that much.
    static const std::vector<std::uint8_t> zeros(std::size_t{1} << 16);
    while (from < to) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(to - from, zeros.size()));
        const ssize_t put = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(from));
        if (put < 0 && errno == EINTR) continue;
        // A pwrite that puts nothing is taken as a full disk (ENOSPC), so the loop cannot spin on
        // it.
        if (put <= 0) return put == 0 ? ENOSPC : errno;
        from += static_cast<std::uint64_t>(put);
    }
    return 0;
}

}  // namespace

RoomPlan planRoom(std::uint64_t wanted, const std::optional<RingFile>& file,
                  const std::optional<std::uint64_t>& freeBytes)
{
    using Step = RoomPlan::Step;
    // Only what the file really holds counts: a sparse file counts its blocks, and blocks past its
    // length do not count.
    const std::uint64_t own = file ? std::min(file->allocated, file->size) : 0;
    // E.g. 8 GiB free and 1 GiB already held: a quarter of 9 GiB is 2.25 GiB, half of 8 GiB is 4
    // GiB, so the limit is 2.25 GiB. With free bytes unknown there is no limit.
    const std::uint64_t limit = freeBytes ? std::min((*freeBytes + own) / 4, *freeBytes / 2)
                                          : std::numeric_limits<std::uint64_t>::max();
    // The most records whose file fits the limit, and never more than wanted.
    const std::uint64_t target =
        layout::fileBytes(wanted) <= limit ? wanted : std::min(wanted, layout::capacityFor(limit));
    const bool limited = target < wanted;
    // A ring is refused as too small only when room cut it down; a small size asked for is not
    // refused here.
    const bool tooSmall = limited && (target == 0 || layout::fileBytes(target) < kLeastRingBytes);

    if (!file)
        return tooSmall ? RoomPlan{Step::noRoom, 0, true} : RoomPlan{Step::make, target, limited};
    if (file->allocated >= file->size) {
        if (file->capacity == wanted) return {Step::keep, wanted, false};
        // Kept rather than made smaller than asked: it takes no more than it has.
        if (tooSmall || target == file->capacity ||
            (limited && target < file->capacity && wanted > file->capacity))
            return {Step::keep, file->capacity, true};
        return {Step::resize, target, limited};
    }
    // Sparse (made where room was not taken): its blocks are taken now, in
    // place where it keeps its size and that fits, else in a smaller copy.
    if (file->capacity == wanted && (!freeBytes || file->size <= (*freeBytes + own) / 4))
        return {Step::allocate, wanted, false};
    if (tooSmall) return {Step::noRoom, 0, true};
    if (target == file->capacity) return {Step::allocate, target, limited};
    return {Step::resize, target, limited};
}

std::optional<std::uint64_t> freeBytesAt(int dirFd)
{
    struct statvfs info {};
    // f_blocks of 0 is taken as a filesystem with no set size, so no limit applies.
    if (::fstatvfs(dirFd, &info) != 0 || info.f_blocks == 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

int allocateRoom(int fd, std::uint64_t bytes)
{
    for (;;) {
        if (::fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0) return 0;
        if (errno == EINTR) continue;
        // Only EOPNOTSUPP falls back to writing zeros; ENOSPC and every other failure go back to
        // the caller as they are.
        if (errno != EOPNOTSUPP) return errno;
        break;
    }
    // What the file holds stays: within its length only blocks that read as
    // zeros (a hole reads so) are written, with zeros; no filesystem is
    // relied on to tell its holes.
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    // Within the old length blocks are checked; past it, all is written in the final call.
    const std::uint64_t held = std::min(bytes, static_cast<std::uint64_t>(info.st_size));
    constexpr std::size_t kBlock = 4096;
    std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
    for (std::uint64_t at = 0; at < held;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(held - at, chunk.size()));
        const ssize_t got = ::pread(fd, chunk.data(), n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        // Nothing read before the old end means the file got shorter meanwhile: EIO.
        if (got <= 0) return got == 0 ? EIO : errno;
        const auto read = static_cast<std::size_t>(got);
        // Only 4096-byte blocks that read as all zeros are written again, with zeros, so data the
        // file holds is never changed.
        for (std::size_t from = 0; from < read; from += kBlock) {
            const std::size_t to = std::min(read, from + kBlock);
            if (std::all_of(chunk.begin() + static_cast<long>(from),
                            chunk.begin() + static_cast<long>(to),
                            [](std::uint8_t b) { return b == 0; }))
                if (const int error = writeZeros(fd, at + from, at + to)) return error;
        }
        at += read;
    }
    // From the old end on, zeros lengthen the file to `bytes`.
    return writeZeros(fd, held, bytes);
}

std::string sizeText(std::uint64_t bytes)
{
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    double value = static_cast<double>(bytes);
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const double tenths = std::round(value * 10) / 10;
    char text[32];
    // E.g. 38.4 MiB shows as "38 MiB" (10 or over) and 9.5 MiB as "9.5 MiB"; values that round to
    // a whole tenth show with no decimals.
    if (unit == 0 || tenths >= 10 || tenths == std::floor(tenths))
        std::snprintf(text, sizeof text, "%.0f %s", std::round(value), units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", tenths, units[unit]);
    return text;
}

}  // namespace kalvex::ring
