#pragma once

// The room a ring takes on its filesystem. The archive beside it comes
// first: a ring takes at most a quarter of the room free to it (what the
// filesystem has free, plus what the ring's own file already holds), and
// while an old file is still there beside the new one, at most half of what
// is free. A ring that room would make smaller than kLeastRingBytes is not
// made. A ring's room is taken for real, never left sparse, so that the ring
// cannot take the archive's blocks later as it fills.
#include <cstdint>
#include <optional>
#include <string>

namespace kalvex::ring {

// The least --ring-size takes: about 1800 records.
inline constexpr std::uint64_t kLeastRingBytes = std::uint64_t{1} << 20;

struct RingFile {
    std::uint64_t capacity = 0;
    std::uint64_t size = 0;       // its length
    std::uint64_t allocated = 0;  // its blocks, in bytes (st_blocks)
};

struct RoomPlan {
    enum class Step {
        make,      // a new file of `capacity`
        keep,      // as it is
        allocate,  // its missing blocks taken in place
        resize,    // its newest records copied into a new file of `capacity`
        noRoom,    // not made, or left as it is: too little room
    };
    Step step = Step::noRoom;
    std::uint64_t capacity = 0;  // what the ring holds after the step
    bool limited = false;        // not what was asked for, for want of room
};

// What to do with a ring asked to hold `wanted` records, given the file
// found (none: a new one) and the filesystem's free bytes (none: unknown, no
// limit). A fully allocated ring is never made smaller for want of room: it
// takes no more than it has.
RoomPlan planRoom(std::uint64_t wanted, const std::optional<RingFile>& file,
                  const std::optional<std::uint64_t>& freeBytes);

// What the filesystem of the open folder `dirFd` has free for an ordinary
// user (statvfs f_bavail × f_frsize); none where it does not say (a
// filesystem of no set size, such as ramfs).
std::optional<std::uint64_t> freeBytesAt(int dirFd);

// Gives the first `bytes` of `fd` real blocks: fallocate, or, where the
// filesystem has none, zeros written into its holes (what is written stays).
// 0, or the errno of the failure; ENOSPC is never turned into a sparse file.
int allocateRoom(int fd, std::uint64_t bytes);

// 512 bytes, 20 KiB, 9.5 MiB, 38 MiB, 1 GiB: powers of 1024, as --ring-size.
std::string sizeText(std::uint64_t bytes);

}  // namespace kalvex::ring
