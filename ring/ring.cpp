#include "ring/ring.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "ring/layout.h"
#include "ring/room.h"

namespace kalvex::ring {
namespace {

using Sector = std::array<std::uint8_t, layout::kSectorBytes>;
using SlotBytes = std::array<std::uint8_t, layout::kSlotBytes>;

// Past its last hint's reserve a ring is walked only this far, and a torn
// end below the hint looked for only this far back.
constexpr std::uint64_t kMaxMargin = 4096;

std::string failure(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

bool readAt(int fd, std::uint8_t* to, std::size_t n, std::uint64_t at)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        at += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// errno is set when it fails.
bool writeAt(int fd, const std::uint8_t* from, std::size_t n, std::uint64_t at)
{
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, from, n, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        from += put;
        at += static_cast<std::uint64_t>(put);
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool dataSync(int fd)
{
    while (::fdatasync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

// The folder and its parents, as the operator named them: links followed.
std::string makeFolders(const std::string& dir)
{
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return failure("cannot make folder", part, errno);
    }
    return {};
}

// A new ring file under a name of its own beside `name` in `dir`, locked,
// its room taken, its header and `hint` written (not yet synced). -1 with
// `error` on failure.
int makeRingFile(int dir, const std::string& name, const std::string& path, std::uint64_t capacity,
                 const layout::Hint& hint, std::string& tmpName, std::string& error)
{
    static unsigned made = 0;
    tmpName = name + ".new." + std::to_string(::getpid()) + "." + std::to_string(made++);
    const std::string tmpPath = path + ".new";
    Fd fd(::openat(dir, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = failure("cannot make", tmpPath, errno);
        return -1;
    }
    const auto fail = [&](const std::string& what) {
        error = failure(what, tmpPath, errno);
        ::unlinkat(dir, tmpName.c_str(), 0);
        return -1;
    };
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail("cannot lock");
    // Its room taken now, so that a full disk fails here and not in the
    // middle of a run, and the ring never takes the archive's blocks later.
    if (const int e = allocateRoom(fd.get(), layout::fileBytes(capacity)); e != 0) {
        errno = e;
        return fail("cannot allocate");
    }
    Sector sector{};
    layout::encodeHeader(capacity, sector);
    if (!writeAt(fd.get(), sector.data(), sector.size(), 0)) return fail("cannot write");
    layout::encodeHint(hint, sector);
    if (!writeAt(fd.get(), sector.data(), sector.size(), layout::kHintOffset[hint.generation % 2]))
        return fail("cannot write");
    return fd.release();
}

}  // namespace

Ring::Ring(int fd, std::string path, std::uint64_t capacity)
    : fd_(fd), path_(std::move(path)), capacity_(capacity)
{
}

Ring::~Ring()
{
    if (fd_ < 0) return;
    if (writeHint(next_, last_, next_, true)) dataSync(fd_);
    ::close(fd_);
}

namespace {

bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The folder as given, without trailing slashes.
std::string folderOf(const std::string& dir)
{
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string inFolder(const std::string& base, const std::string& name)
{
    return (base == "/" ? "" : base) + "/" + name;
}

std::string noRoomText(const std::string& path, std::uint64_t free, std::uint64_t own)
{
    return "no room for " + path + ": its disk has " + sizeText(free) + " free" +
           (own ? " besides the " + sizeText(own) + " its file holds" : std::string()) +
           ", and a ring takes at most a quarter of that and at least " + sizeText(kLeastRingBytes);
}

}  // namespace

Ring::Opened Ring::open(const std::string& dir, const std::string& name, std::uint64_t sizeBytes)
{
    Opened out;
    if (dir.empty()) {
        out.error = "the ring folder is empty";
        return out;
    }
    if (!plainName(name)) {
        out.error = "the ring's file name '" + name + "' is not a plain file name";
        return out;
    }
    const std::string base = folderOf(dir);
    const std::string path = inFolder(base, name);
    const std::uint64_t wanted = layout::capacityFor(sizeBytes);
    if (wanted == 0) {
        out.error = "a ring of " + std::to_string(sizeBytes) + " bytes holds no record; " +
                    std::to_string(layout::fileBytes(1)) + " is the least";
        return out;
    }
    if ((sizeBytes - layout::kHeadBytes) / layout::kSlotBytes > layout::kMaxCapacity)
        out.notes.push_back("a ring holds at most " + std::to_string(layout::kMaxCapacity) +
                            " records (" + std::to_string(layout::fileBytes(wanted)) +
                            " bytes): " + path + " is made that size");

    if (std::string error = makeFolders(base); !error.empty()) {
        out.error = error;
        return out;
    }
    Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        out.error = failure("cannot reach", base, errno);
        return out;
    }
    // No links: whoever may add an entry to the folder must not get our
    // writes into a file elsewhere. Not blocking, so a FIFO cannot hang us.
    constexpr int kFile = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd fd(::openat(folder.get(), name.c_str(), kFile));
    bool made = false;
    if (fd.get() < 0 && errno == ENOENT) {
        const auto free = freeBytesAt(folder.get());
        const RoomPlan plan = planRoom(wanted, std::nullopt, free);
        if (plan.step == RoomPlan::Step::noRoom) {
            out.error = noRoomText(path, *free, 0);
            return out;
        }
        std::string tmp;
        const layout::Hint first{1, 1, 0, 1, true};
        Fd file(makeRingFile(folder.get(), name, path, plan.capacity, first, tmp, out.error));
        if (file.get() < 0) return out;
        if (!dataSync(file.get())) {
            out.error = failure("cannot sync", path + ".new", errno);
            ::unlinkat(folder.get(), tmp.c_str(), 0);
            return out;
        }
        if (::renameat2(folder.get(), tmp.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) ==
            0) {
            ::fsync(folder.get());
            // Made smaller than asked: the caller says so, with its own words for the size.
            if (plan.limited)
                out.limited = Limited{*free, false};
            else
                out.notes.push_back("made " + path + ": " + std::to_string(plan.capacity) +
                                    " records, " +
                                    std::to_string(layout::fileBytes(plan.capacity)) + " bytes");
            fd.reset(file.release());
            made = true;
        } else {
            // Made meanwhile by another: it is used as it is.
            ::unlinkat(folder.get(), tmp.c_str(), 0);
            fd.reset(::openat(folder.get(), name.c_str(), kFile));
        }
    }
    if (fd.get() < 0) {
        const int error = errno;
        struct stat info {};
        if (error == ELOOP &&
            ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            out.error = "refused " + path + ": it is a symbolic link";
        else
            out.error = failure("cannot open", path, error);
        return out;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        out.error = "refused " + path + ": it is not a plain file";
        return out;
    }
    ::fcntl(fd.get(), F_SETFL, 0);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        out.error = errno == EWOULDBLOCK ? path + " is in use: another recorder holds its lock"
                                         : failure("cannot lock", path, errno);
        return out;
    }

    Sector sector{};
    const layout::Header header = readAt(fd.get(), sector.data(), sector.size(), 0)
                                      ? layout::decodeHeader(sector)
                                      : layout::Header{};
    switch (header.state) {
        case layout::HeaderState::ok:
            break;
        case layout::HeaderState::foreign:
            out.error = path + " is not a ring file; left as it is (move it away to start a ring)";
            return out;
        case layout::HeaderState::damaged:
            out.error =
                path + " has a damaged header; left as it is (move it away to start a ring)";
            return out;
        case layout::HeaderState::otherVersion:
            out.error = path + " is a ring of format " + std::to_string(header.version) +
                        ", this program reads format " + std::to_string(layout::kVersion) +
                        "; left as it is";
            return out;
    }
    const std::uint64_t full = layout::fileBytes(header.capacity);
    if (static_cast<std::uint64_t>(info.st_size) < full) {
        // Cut short (a copy, a full disk): the missing slots come back empty,
        // and get their blocks below.
        if (::ftruncate(fd.get(), static_cast<off_t>(full)) != 0) {
            out.error = failure("cannot restore the size of", path, errno);
            return out;
        }
        out.notes.push_back(path + " was " + std::to_string(full - info.st_size) +
                            " bytes short; its missing end is empty now");
    }

    std::unique_ptr<Ring> ring(new Ring(fd.release(), path, header.capacity));
    ring->recover(out.notes);
    if (!made) {
        if (::fstat(ring->fd_, &info) != 0) {
            out.error = failure("cannot look at", path, errno);
            return out;
        }
        const RingFile file{header.capacity, static_cast<std::uint64_t>(info.st_size),
                            static_cast<std::uint64_t>(info.st_blocks) * 512};
        const auto free = freeBytesAt(folder.get());
        const RoomPlan plan = planRoom(wanted, file, free);
        if (plan.limited && plan.step != RoomPlan::Step::noRoom)
            out.limited = Limited{*free, plan.step == RoomPlan::Step::keep};
        switch (plan.step) {
            case RoomPlan::Step::make:
            case RoomPlan::Step::keep:
                break;
            case RoomPlan::Step::noRoom:
                out.error = noRoomText(path, *free, std::min(file.allocated, file.size)) +
                            "; left as it is";
                return out;
            case RoomPlan::Step::allocate:
                if (const int e = allocateRoom(ring->fd_, file.size); e != 0) {
                    out.error = failure("cannot allocate", path, e);
                    return out;
                }
                out.notes.push_back(path + " was sparse: its " + sizeText(file.size) +
                                    " are taken on the disk now");
                break;
            case RoomPlan::Step::resize:
                if (!ring->resize(folder.get(), name, plan.capacity, out.notes, out.error))
                    return out;
                break;
        }
    }
    // From here a crash is told from a clean stop, and the numbers it may
    // hand out before its first sync are reserved.
    if (!ring->writeHint(ring->next_, ring->last_, ring->next_ + ring->margin(), false) ||
        !dataSync(ring->fd_)) {
        out.error = failure("cannot write", path, errno);
        return out;
    }
    ring->reserve_ = ring->next_ + ring->margin();
    out.ring = std::move(ring);
    return out;
}

std::optional<std::string> Ring::takeOverFormer(const std::string& dir, const std::string& name,
                                                const StreamId& station)
{
    if (dir.empty() || !plainName(name) || name == layout::kFormerFileName) return std::nullopt;
    const std::string base = folderOf(dir);
    Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return std::nullopt;
    Fd fd(::openat(folder.get(), layout::kFormerFileName,
                   O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Held while it is looked at and renamed: a recorder that holds it keeps it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    Sector sector{};
    if (!readAt(fd.get(), sector.data(), sector.size(), 0)) return std::nullopt;
    const layout::Header header = layout::decodeHeader(sector);
    if (header.state != layout::HeaderState::ok) return std::nullopt;

    const std::string former = inFolder(base, layout::kFormerFileName);
    std::optional<RingRecord> newest;
    {
        Ring look(fd.get(), former, header.capacity);
        std::vector<std::string> unsaid;
        look.recover(unsaid, false);
        if (look.last_) newest = look.slot(look.last_);
        look.fd_ = -1;  // still ours, and nothing written to it
    }
    if (newest && (newest->id.network != station.network || newest->id.station != station.station ||
                   newest->id.location != station.location))
        return std::nullopt;
    if (::renameat2(folder.get(), layout::kFormerFileName, folder.get(), name.c_str(),
                    RENAME_NOREPLACE) != 0)
        return std::nullopt;
    ::fsync(folder.get());
    return "took over " + former + " as " + inFolder(base, name) + " (" +
           (newest ? "its records are " + station.network + "." + station.station + "." +
                         station.location + "'s"
                   : std::string("it holds no record")) +
           "), so its records and their numbers go on";
}

std::optional<RingRecord> Ring::slot(std::uint64_t seq, std::uint32_t* crc,
                                     std::uint32_t* prevCrc) const
{
    if (seq == 0) return std::nullopt;
    SlotBytes bytes;
    if (!readAt(fd_, bytes.data(), bytes.size(), layout::slotOffset(seq, capacity_)))
        return std::nullopt;
    auto decoded = layout::decodeSlot(bytes);
    if (!decoded || decoded->record.seq != seq) return std::nullopt;
    if (crc) *crc = decoded->crc;
    if (prevCrc) *prevCrc = decoded->prevCrc;
    return std::move(decoded->record);
}

void Ring::recover(std::vector<std::string>& notes, bool repair)
{
    std::optional<layout::Hint> hint;
    for (const std::size_t at : layout::kHintOffset) {
        Sector sector{};
        if (!readAt(fd_, sector.data(), sector.size(), at)) continue;
        const auto h = layout::decodeHint(sector);
        if (h && (!hint || h->generation > hint->generation)) hint = h;
    }
    if (!hint) {
        // Both hints damaged: only reading every slot finds the newest.
        std::uint64_t newest = 0;
        constexpr std::uint64_t kChunk = 64;
        std::vector<std::uint8_t> bytes(kChunk * layout::kSlotBytes);
        for (std::uint64_t index = 0; index < capacity_; index += kChunk) {
            const std::uint64_t n = std::min(kChunk, capacity_ - index);
            if (!readAt(fd_, bytes.data(), n * layout::kSlotBytes,
                        layout::kHeadBytes + index * layout::kSlotBytes))
                break;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::span<const std::uint8_t, layout::kSlotBytes> one(
                    bytes.data() + i * layout::kSlotBytes, layout::kSlotBytes);
                const auto decoded = layout::decodeSlot(one);
                if (decoded && decoded->record.seq != 0 &&
                    (decoded->record.seq - 1) % capacity_ == index + i)
                    newest = std::max(newest, decoded->record.seq);
            }
        }
        hint = layout::Hint{0, newest + 1, newest, newest + 1, true};
        notes.push_back(path_ + ": its hints were unreadable, so every slot was read; " +
                        (newest ? "the newest record is seq " + std::to_string(newest)
                                : std::string("it holds no record")));
    }
    generation_ = hint->generation;
    const std::uint64_t window = std::min(kMaxMargin, capacity_);

    // Up to the hint's last every record was synced, unless the crash came
    // during that very sync: the newest whole one is looked for a little way
    // back. Between last and next lie numbers skipped after a crash.
    std::uint64_t newest = 0;
    std::uint64_t cut = 0;
    const std::uint64_t top = hint->last;
    for (std::uint64_t s = top; s >= 1 && top - s < window; --s) {
        if (slot(s)) {
            newest = s;
            break;
        }
    }
    cut = newest ? top - newest : std::min(top, window);

    // Above it: what was appended since, up to the reserve, and past the
    // reserve what goes on from there. A whole record must follow the one
    // before when that one is whole too (its prevCrc), so that a record left
    // from before an earlier crash is not taken for a new one; such a record
    // is wiped, since read() would take it.
    const std::uint64_t reserved = hint->clean ? hint->next : hint->reserve;
    std::uint32_t prevCrc = 0;
    bool prevWhole = hint->next > 1 && slot(hint->next - 1, &prevCrc);
    bool prevTaken = prevWhole;
    std::uint64_t torn = 0;
    for (std::uint64_t s = hint->next; s - hint->next < capacity_; ++s) {
        std::uint32_t crc = 0;
        std::uint32_t itsPrev = 0;
        const bool whole = slot(s, &crc, &itsPrev).has_value();
        const bool taken = whole && (!prevWhole || (prevTaken && itsPrev == prevCrc));
        if (s >= reserved && !(taken && prevWhole)) {
            if (whole && repair) wipe(s);
            break;
        }
        if (taken) {
            newest = s;
            cut += torn;
            torn = 0;
        } else {
            SlotBytes bytes{};
            if (readAt(fd_, bytes.data(), bytes.size(), layout::slotOffset(s, capacity_)) &&
                layout::slotSeq(bytes) == s) {
                ++cut;  // its number is there, the rest torn or left from before
                if (whole && repair) wipe(s);
            } else {
                ++torn;  // never written, or torn past recognition
            }
        }
        prevWhole = whole;
        prevTaken = taken;
        prevCrc = crc;
    }

    next_ = std::max(newest + 1, hint->next);
    if (!hint->clean) next_ = std::max(next_.load(), hint->reserve);
    const std::uint64_t lowest = next_ > capacity_ ? next_ - capacity_ : 1;
    oldest_ = next_.load();
    for (std::uint64_t s = lowest; s <= newest; ++s)
        if (slot(s)) {
            oldest_ = s;
            break;
        }
    if (!slot(next_ - 1, &lastCrc_)) lastCrc_ = 0;
    reserve_ = next_;
    last_ = newest;
    syncedNext_ = next_;
    syncedLast_ = last_;

    if (cut)
        notes.push_back(path_ + ": cut " + std::to_string(cut) +
                        " torn record(s) from its end (not yet synced at a crash); " +
                        (newest ? "the newest whole one is seq " + std::to_string(newest)
                                : std::string("no whole one is left")));
    if (!hint->clean && next_ > newest + 1)
        notes.push_back(path_ + " was not closed cleanly: numbering goes on at seq " +
                        std::to_string(next_) + ", past every number it may have handed out");
}

bool Ring::resize(int dirFd, const std::string& name, std::uint64_t capacity,
                  std::vector<std::string>& notes, std::string& error)
{
    const std::uint64_t was = capacity_;
    const std::uint64_t from = std::max(oldest_.load(), next_ > capacity ? next_ - capacity : 1);
    const layout::Hint hint{generation_ + 1, next_, last_, next_, true};
    std::string tmp;
    Fd fd(makeRingFile(dirFd, name, path_, capacity, hint, tmp, error));
    if (fd.get() < 0) return false;
    std::uint64_t kept = 0;
    std::uint64_t first = next_;
    SlotBytes bytes;
    for (std::uint64_t s = from; s < next_; ++s) {
        if (!readAt(fd_, bytes.data(), bytes.size(), layout::slotOffset(s, was))) continue;
        const auto decoded = layout::decodeSlot(bytes);
        if (!decoded || decoded->record.seq != s) continue;
        if (!writeAt(fd.get(), bytes.data(), bytes.size(), layout::slotOffset(s, capacity))) {
            error = failure("cannot write", path_ + ".new", errno);
            ::unlinkat(dirFd, tmp.c_str(), 0);
            return false;
        }
        first = std::min(first, s);
        ++kept;
    }
    if (!dataSync(fd.get()) || ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        error = failure("cannot replace", path_, errno);
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    ::fsync(dirFd);
    ::close(fd_);
    fd_ = fd.release();
    capacity_ = capacity;
    oldest_ = first;
    generation_ = hint.generation;
    notes.push_back(path_ + " held " + std::to_string(was) + " records and now holds " +
                    std::to_string(capacity) + ": kept the newest " + std::to_string(kept) +
                    ", numbering goes on at seq " + std::to_string(next_));
    return true;
}

void Ring::wipe(std::uint64_t seq)
{
    const SlotBytes zeros{};
    writeAt(fd_, zeros.data(), zeros.size(), layout::slotOffset(seq, capacity_));
}

bool Ring::writeHint(std::uint64_t next, std::uint64_t last, std::uint64_t reserve, bool clean)
{
    const layout::Hint hint{++generation_, next, last, reserve, clean};
    Sector sector{};
    layout::encodeHint(hint, sector);
    return writeAt(fd_, sector.data(), sector.size(), layout::kHintOffset[hint.generation % 2]);
}

std::uint64_t Ring::margin() const
{
    // Four times what a sync interval brings: a burst between two syncs
    // stays below the reserve.
    const std::uint64_t wanted =
        std::clamp<std::uint64_t>(4 * std::max(appendedSinceSync_, lastInterval_), 64, kMaxMargin);
    return std::min(wanted, std::max<std::uint64_t>(1, capacity_ / 4));
}

std::uint64_t Ring::append(const StreamId& id, std::int64_t start, std::int64_t end,
                           std::span<const std::uint8_t> record)
{
    if (record.size() != kRecordBytes) {
        error_ = "a ring record is " + std::to_string(kRecordBytes) + " bytes, not " +
                 std::to_string(record.size());
        return 0;
    }
    RingRecord r{next_, start, end, id, {}};
    std::copy(record.begin(), record.end(), r.bytes.begin());
    SlotBytes bytes;
    std::uint32_t crc = 0;
    if (!layout::encodeSlot(r, lastCrc_, bytes, crc)) {
        error_ = "the codes " + id.network + "." + id.station + "." + id.location + "." +
                 id.channel + " do not fit a ring slot";
        return 0;
    }
    ++appendedSinceSync_;
    dirty_ = true;
    if (writeAt(fd_, bytes.data(), bytes.size(), layout::slotOffset(r.seq, capacity_))) {
        lastCrc_ = crc;
    } else {
        lastCrc_ = 0;
        failedSinceSync_ = true;
        error_ = failure("cannot write", path_, errno);
    }
    // Published only now that the slot holds it: a reader on another thread
    // never takes a number whose slot is still the old one.
    last_ = r.seq;
    if (r.seq + 1 - oldest_ > capacity_) oldest_ = r.seq + 1 - capacity_;
    next_ = r.seq + 1;
    if (next_ > reserve_) {
        // More than the margin since the last sync: reserved further, not
        // synced, so that the append does not wait on the disk.
        const std::uint64_t reserve = next_ + margin();
        if (writeHint(syncedNext_, syncedLast_, reserve, false)) reserve_ = reserve;
    }
    return r.seq;
}

bool Ring::sync()
{
    if (!dirty_) return error_.empty();
    const std::uint64_t reserve = next_ + margin();
    if (!writeHint(next_, last_, reserve, false) || !dataSync(fd_)) {
        error_ = failure("cannot sync", path_, errno);
        return false;
    }
    reserve_ = reserve;
    syncedNext_ = next_;
    syncedLast_ = last_;
    lastInterval_ = appendedSinceSync_;
    appendedSinceSync_ = 0;
    dirty_ = false;
    const bool whole = !failedSinceSync_;
    failedSinceSync_ = false;
    if (whole) error_.clear();
    return whole;
}

std::optional<RingRecord> Ring::read(std::uint64_t seq) const
{
    if (seq >= next_ || seq < oldest_) return std::nullopt;
    return slot(seq);
}

std::uint64_t Ring::firstEndingAtOrAfter(std::int64_t time) const
{
    // Each stream's records come in time order and the streams are
    // interleaved closely: records of all of them end within a few hundred
    // seqs of each other (a second's worth at the highest rate, since the
    // packer flushes every second). So end times rise with seq but for that
    // jitter: a binary search finds where they cross `time`, and a look back
    // over the jitter finds the first record ending at or after it.
    constexpr std::uint64_t kJitter = 256;
    const auto firstReadable = [&](std::uint64_t from, std::uint64_t to,
                                   std::optional<RingRecord>& found) {
        for (; from < to; ++from)
            if ((found = read(from))) break;
        return from;
    };
    // One view of the bounds, however far the writer goes on meanwhile.
    const std::uint64_t top = next_;
    const std::uint64_t bottom = std::min<std::uint64_t>(oldest_, top);
    std::uint64_t lo = bottom;
    std::uint64_t hi = top;
    std::optional<RingRecord> found;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const std::uint64_t at = firstReadable(mid, hi, found);
        if (!found)
            hi = mid;
        else if (found->end >= time)
            hi = at;
        else
            lo = at + 1;
    }
    std::uint64_t answer = firstReadable(lo, top, found);
    const std::uint64_t back = answer - std::min(answer - bottom, kJitter);
    for (std::uint64_t s = answer; s-- > back;)
        if (const auto r = read(s); r && r->end >= time) answer = s;
    return answer;
}

}  // namespace kalvex::ring
