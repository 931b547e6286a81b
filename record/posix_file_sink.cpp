/*
 * Appends bytes to files with POSIX calls, keeping each opened descriptor in a map by path so
 * later appends to that path reuse it. openFor makes missing parent folders, opens the file for
 * appending, and closes every held descriptor once sixteen are held. A failed write cuts the file
 * back to its length before that append and drops its descriptor, so the next append reopens it.
 * sync flushes every held file to disk, and checkWritableFolder proves a folder takes new files by
 * creating and removing a probe file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "record/file_sink.h"

namespace kalvex::record {
namespace {

std::string failure(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

FileSink::Result makeFolders(const std::string& dir)
{
    // Makes each prefix ending at a slash, then the whole path: "a/b" makes "a", then "a/b".
    // Starting at 1 skips an empty prefix before a leading slash.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        // EEXIST is accepted even when a plain file holds the name, which is why the final stat
        // checks the kind.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return {false, failure("cannot make folder", part, errno)};
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return {false, failure("cannot reach", dir, errno)};
    if (!S_ISDIR(info.st_mode)) return {false, dir + " is not a folder"};
    return {};
}

class PosixFileSink final : public FileSink {
public:
    ~PosixFileSink() override { closeAll(); }

    Result append(const std::string& path, std::span<const std::uint8_t> bytes) override
    {
        int fd = openFor(path);
        if (fd < 0) return {false, lastOpenError_};
        // The end before this append; when lseek fails (-1), nothing is cut back.
        const off_t before = ::lseek(fd, 0, SEEK_END);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that takes no bytes is reported as a full disk.
                const int error = n < 0 ? errno : ENOSPC;
                // A short write would leave half a record: cut back to where
                // the file ended, a whole record.
                if (before >= 0) {
                    const int cut = ::ftruncate(fd, before);
                    (void)cut;
                }
                close(path);
                return {false, failure("cannot write", path, error)};
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    Result sync() override
    {
        Result result;
        // Every file is synced even after one fails; only the first failure is reported.
        for (const auto& [path, fd] : open_)
            if (::fsync(fd) != 0 && result.ok)
                result = {false, failure("cannot sync", path, errno)};
        return result;
    }

    void closeAll() override
    {
        for (const auto& [path, fd] : open_) ::close(fd);
        open_.clear();
    }

private:
    int openFor(const std::string& path)
    {
        if (const auto it = open_.find(path); it != open_.end()) return it->second;
        const auto slash = path.rfind('/');
        // A path with its only slash at the start, such as "/x", needs no folder made.
        if (slash != std::string::npos && slash > 0) {
            const Result folders = makeFolders(path.substr(0, slash));
            if (!folders.ok) {
                lastOpenError_ = folders.error;
                return -1;
            }
        }
        // Appending only: what is in the file already is never rewritten.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            lastOpenError_ = failure("cannot open", path, errno);
            return -1;
        }
        // One stream writes one day file at a time: close the day before.
        if (open_.size() >= 16) closeAll();
        open_.emplace(path, fd);
        return fd;
    }

    void close(const std::string& path)
    {
        if (const auto it = open_.find(path); it != open_.end()) {
            ::close(it->second);
            open_.erase(it);
        }
    }

    std::map<std::string, int> open_;
    std::string lastOpenError_;
};

}  // namespace

std::unique_ptr<FileSink> makePosixFileSink()
{
    return std::make_unique<PosixFileSink>();
}

FileSink::Result checkWritableFolder(const std::string& dir)
{
    if (dir.empty()) return {false, "the archive folder is empty"};
    if (FileSink::Result made = makeFolders(dir); !made.ok) return made;
    const std::string probe = dir + "/.kalvex_record_probe";
    // O_TRUNC empties a probe left behind earlier, and it is removed again at once.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {false, failure("cannot write in", dir, errno)};
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

}  // namespace kalvex::record
