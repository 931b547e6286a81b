#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "archive/file_sink.h"
#include "archive/mseed_record.h"
#include "platform/trace_packer.h"

namespace kalvex::record {
namespace {

std::string failure(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// Why entry `name` of folder `dir` would not open, for the operator. With
// O_NOFOLLOW a link fails as ELOOP, or as ENOTDIR where a folder was asked
// for: the entry itself tells which.
std::string refusal(const std::string& path, int error, int dir, const char* name)
{
    struct stat info {};
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode))
            return "refused " + path +
                   ": it is a symbolic link, and nothing in the archive is written through a link";
        if (error == ENOTDIR) return "refused " + path + ": it is not a folder";
    }
    return failure("cannot open", path, error);
}

// The root and its parents, as the operator named them: links followed.
FileSink::Result makeFolders(const std::string& dir)
{
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return {false, failure("cannot make folder", part, errno)};
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return {false, failure("cannot reach", dir, errno)};
    if (!S_ISDIR(info.st_mode)) return {false, dir + " is not a folder"};
    return {};
}

// The names between slashes; paths pasted onto a root given with a
// trailing slash hold empty ones.
std::vector<std::string> partsOf(const std::string& relative)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= relative.size()) {
        auto slash = relative.find('/', from);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > from) parts.push_back(relative.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

bool readAll(int fd, std::uint8_t* to, std::size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, to, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        to += got;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

struct LastRecord {
    off_t end = 0;  // in the file
    RecordSpan span;
};

// The last whole record in the first `size` bytes. Records follow each
// other from the file's end back, so a record ends at `size` unless the
// tail is torn; then every earlier end is tried, byte by byte, since a torn
// piece need not be a multiple of a record.
bool findLastRecord(int fd, off_t size, std::optional<LastRecord>& found)
{
    constexpr off_t kWindow = 64 * 1024;
    std::vector<std::uint8_t> bytes;
    off_t end = size;
    while (end >= kRecordLength) {
        const off_t from = std::max<off_t>(0, end - kRecordLength - kWindow);
        bytes.resize(static_cast<std::size_t>(end - from));
        if (!readAll(fd, bytes.data(), bytes.size(), from)) return false;
        for (; end - kRecordLength >= from; --end) {
            const auto at = static_cast<std::size_t>(end - kRecordLength - from);
            if (const auto span = readRecordSpan(std::span(bytes).subspan(at, kRecordLength))) {
                found = LastRecord{end, *span};
                return true;
            }
        }
    }
    return true;
}

bool onlyZeros(int fd, off_t size, bool& zeros)
{
    std::vector<std::uint8_t> bytes(64 * 1024);
    zeros = true;
    for (off_t at = 0; at < size && zeros; at += static_cast<off_t>(bytes.size())) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, bytes.size()));
        if (!readAll(fd, bytes.data(), n, at)) return false;
        zeros = std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(n),
                            [](std::uint8_t b) { return b == 0; });
    }
    return true;
}

// A day file that was there before this run: a power loss can leave a
// torn record at its end (or zeros, on some filesystems), which would hide
// every record appended after it from a reader. Cut back to the last
// whole record, and tell where that one ends.
FileSink::Result repairTail(int fd, const std::string& path, off_t size)
{
    FileSink::Result result;
    result.opened = true;
    if (size == 0) return result;
    std::optional<LastRecord> last;
    if (!findLastRecord(fd, size, last)) return {false, failure("cannot read", path, errno)};
    off_t keep = size;
    if (last) {
        keep = last->end;
        result.fileEnd = last->span.end;
    } else {
        // No whole record at all: a first record cut short, or zeros, is
        // the torn start of our own file; anything else is not ours to cut.
        std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<off_t>(size, 48)));
        bool zeros = false;
        if (!readAll(fd, head.data(), head.size(), 0) || !onlyZeros(fd, size, zeros))
            return {false, failure("cannot read", path, errno)};
        if ((size < kRecordLength && beginsLikeRecord(head)) || zeros) {
            keep = 0;
        } else {
            result.note = path + " ends in no whole 512-byte miniSEED record; appended to as it is";
            return result;
        }
    }
    if (keep < size) {
        if (::ftruncate(fd, keep) != 0)
            return {false, failure("cannot cut the torn end of", path, errno)};
        result.note = "cut " + std::to_string(size - keep) +
                      " bytes of a torn record from the end of " + path +
                      (keep ? "; it ends with a whole record again" : "; it held no whole record");
    }
    return result;
}

class PosixFileSink final : public FileSink {
public:
    PosixFileSink(std::string root, SyncCall sync) : root_(std::move(root)), sync_(std::move(sync))
    {
        if (!sync_) sync_ = [](int fd) { return ::fsync(fd); };
        base_ = root_;
        while (!base_.empty() && base_.back() == '/') base_.pop_back();
    }
    ~PosixFileSink() override { closeAll(); }

    Result append(const std::string& path, std::span<const std::uint8_t> bytes) override
    {
        Result result;
        const int fd = openFor(path, result);
        if (fd < 0) return result;
        const off_t before = ::lseek(fd, 0, SEEK_END);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : ENOSPC;
                // A short write would leave half a record: cut back to where
                // the file ended, a whole record.
                if (before >= 0) {
                    const int cut = ::ftruncate(fd, before);
                    (void)cut;
                }
                retire(path);
                result.ok = false;
                result.error = failure("cannot write", path, error);
                return result;
            }
            done += static_cast<std::size_t>(n);
        }
        return result;
    }

    Result sync() override
    {
        Result result;
        const auto force = [&](const std::string& what, int fd) {
            if (sync_(fd) != 0 && result.ok) result = {false, failure("cannot sync", what, errno)};
        };
        for (const auto& [path, fd] : open_) force(path, fd);
        // Files no longer written (an earlier day's, one after a failed
        // write) and the folders whose entries changed: forced once, then
        // let go.
        for (const auto& [path, fd] : retired_) {
            force(path, fd);
            ::close(fd);
        }
        retired_.clear();
        for (const auto& [path, fd] : folders_) {
            force(path, fd);
            ::close(fd);
        }
        folders_.clear();
        return result;
    }

    void closeAll() override
    {
        for (const auto& [path, fd] : open_) ::close(fd);
        open_.clear();
        for (const auto& [path, fd] : retired_) ::close(fd);
        retired_.clear();
        for (const auto& [path, fd] : folders_) ::close(fd);
        folders_.clear();
    }

private:
    // The file's descriptor, opened on first use from the root down, each
    // entry without following a link: whoever may add an entry to the tree
    // must not get a write into a file elsewhere.
    int openFor(const std::string& path, Result& result)
    {
        if (const auto it = open_.find(path); it != open_.end()) return it->second;
        result.ok = false;
        const std::vector<std::string> parts = partsBelowRoot(path);
        if (parts.empty()) {
            result.error = path + " is not a path in the archive " + root_;
            return -1;
        }
        std::string at;
        const int dir = openFolder(parts, at, result);
        if (dir < 0) return -1;
        return openFile(dir, at, path, parts.back(), result);
    }

    // The entries of `path` below the root; none when it is not inside.
    std::vector<std::string> partsBelowRoot(const std::string& path) const
    {
        const std::vector<std::string> parts = path.starts_with(root_)
                                                   ? partsOf(path.substr(root_.size()))
                                                   : std::vector<std::string>{};
        const bool inside = !parts.empty() && (root_.ends_with('/') || path[root_.size()] == '/') &&
                            std::none_of(parts.begin(), parts.end(), [](const std::string& p) {
                                return p == "." || p == "..";
                            });
        return inside ? parts : std::vector<std::string>{};
    }

    // The folder of the file at `parts`, made where missing; `at` becomes
    // its path as the operator names it. -1, with `result` saying why, when
    // it cannot be reached.
    int openFolder(const std::vector<std::string>& parts, std::string& at, Result& result)
    {
        int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 && errno == ENOENT && makeFolders(root_).ok)
            dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            result.error = failure("cannot reach", root_, errno);
            return -1;
        }
        at = base_;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string& part = parts[i];
            const std::string here = at + "/" + part;
            constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int next = ::openat(dir, part.c_str(), kFolder);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(dir, part.c_str(), 0755) == 0) {
                    keepForSync(at, dir);
                } else if (errno != EEXIST) {
                    result.error = failure("cannot make folder", here, errno);
                    ::close(dir);
                    return -1;
                }
                next = ::openat(dir, part.c_str(), kFolder);
            }
            if (next < 0) {
                result.error = refusal(here, errno, dir, part.c_str());
                ::close(dir);
                return -1;
            }
            ::close(dir);
            dir = next;
            at = here;
        }
        return dir;
    }

    // The day file `name` in `dir`, the folder at `at`, which it closes.
    int openFile(int dir, const std::string& at, const std::string& path, const std::string& name,
                 Result& result)
    {
        // Appending only: what is in the file already is never rewritten,
        // only a torn tail cut. Not blocking, so a FIFO planted there cannot
        // hang the open.
        constexpr int kFile = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        bool made = true;
        int fd = ::openat(dir, name.c_str(), kFile | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = ::openat(dir, name.c_str(), kFile);
        }
        if (fd < 0) {
            result.error = refusal(path, errno, dir, name.c_str());
            ::close(dir);
            return -1;
        }
        if (made) keepForSync(at, dir);
        ::close(dir);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            result.error = "refused " + path + ": it is not a plain file";
            return -1;
        }
        ::fcntl(fd, F_SETFL, O_APPEND);
        result = made ? Result{true, {}, {}, true, {}} : repairTail(fd, path, info.st_size);
        if (!result.ok) {
            ::close(fd);
            return -1;
        }
        // One stream writes one day file at a time: let the earlier days go.
        if (open_.size() >= 16)
            while (!open_.empty()) retire(open_.begin()->first);
        open_.emplace(path, fd);
        return fd;
    }

    // Closed for writing; forced to disk at the next sync.
    void retire(const std::string& path)
    {
        if (const auto it = open_.find(path); it != open_.end()) {
            retired_.emplace_back(it->first, it->second);
            open_.erase(it);
        }
    }

    // A folder whose entries changed: a new file or folder in it is only
    // safe from a power loss once the folder itself is forced to disk.
    void keepForSync(const std::string& path, int dir)
    {
        if (folders_.contains(path)) return;
        const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) folders_.emplace(path, copy);
    }

    std::string root_;  // as given
    std::string base_;  // without a trailing slash, for the names in messages
    SyncCall sync_;
    std::map<std::string, int> open_;
    std::vector<std::pair<std::string, int>> retired_;
    std::map<std::string, int> folders_;
};

}  // namespace

std::unique_ptr<FileSink> makePosixFileSink(const std::string& root, SyncCall sync)
{
    return std::make_unique<PosixFileSink>(root, std::move(sync));
}

FileSink::Result checkWritableFolder(const std::string& dir)
{
    if (dir.empty()) return {false, "the archive folder is empty"};
    if (FileSink::Result made = makeFolders(dir); !made.ok) return made;
    const int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return {false, failure("cannot reach", dir, errno)};
    // A name of its own that nothing may be in yet: an entry planted in the
    // archive (a link to a file elsewhere) is never opened, let alone cut.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string probe = ".kalvex_record_probe." + std::to_string(::getpid()) + "." +
                                  std::to_string(ticks) + "." + std::to_string(attempt);
        const int fd = ::openat(root, probe.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(root, probe.c_str(), 0);
            ::close(root);
            return {};
        }
        error = errno;
        if (error != EEXIST) break;
    }
    ::close(root);
    return {false, failure("cannot write in", dir, error)};
}

}  // namespace kalvex::record
