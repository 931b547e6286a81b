/*
 * Keeps one sequence number in a one-line file of the form "acknowledged N\n". loadCursor reads
 * and checks that file. storeCursor replaces it by writing a temporary sibling, syncing it,
 * renaming it over the old file and then syncing the folder. takeOverCursor moves a cursor to a
 * new name only when that name is still free.
 */
#include "datalink/cursor.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kalvex::datalink {
namespace {

constexpr std::string_view kTag = "acknowledged ";

// Reads errno at the moment of the call, so it must come before any other call that can change
// errno.
std::string reason(const std::string& path, const char* what)
{
    return path + ": " + what + ": " + std::strerror(errno);
}

// "/data/cur" gives "/data", "/cur" gives "/", and a bare name gives ".".
std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CursorRead loadCursor(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file is not an error; the result is returned empty.
        if (errno == ENOENT) return {};
        return {std::nullopt, reason(path, "cannot be opened")};
    }
    char buf[64];
    // Only the first 64 bytes are looked at, in a single read.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return {std::nullopt, reason(path, "cannot be read")};
    const std::string_view text(buf, static_cast<std::size_t>(n));
    std::uint64_t seq = 0;
    if (text.starts_with(kTag) && text.ends_with('\n')) {
        const char* b = text.data() + kTag.size();
        const char* e = text.data() + text.size() - 1;
        const auto [p, ec] = std::from_chars(b, e, seq);
        // "acknowledged 42\n" gives 42; an empty number, a sign, extra spaces or a missing newline
        // all fall through to the error.
        if (ec == std::errc() && p == e && b != e) return {seq, {}};
    }
    return {std::nullopt, path + ": not a cursor the uplink wrote"};
}

bool storeCursor(const std::string& path, std::uint64_t seq, std::string& error)
{
    const std::string temporary = path + ".new";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = reason(temporary, "cannot be made");
        return false;
    }
    const std::string text = std::string(kTag) + std::to_string(seq) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = written && ::fdatasync(fd) == 0;
    // errno is saved before close() can change it. A short write that set no errno is reported as
    // ENOSPC.
    const int savedErrno = errno;
    ::close(fd);
    if (!synced) {
        errno = written ? savedErrno : (savedErrno ? savedErrno : ENOSPC);
        error = reason(temporary, written ? "cannot be synced" : "cannot be written");
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename swaps the file in one step, so a reader sees either the old cursor or the new
    // one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = reason(path, "cannot be replaced");
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename durable. If that sync fails, false is returned even
    // though path already holds the new cursor.
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool dirSynced = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!dirSynced) {
        error = reason(folderOf(path), "cannot be synced");
        return false;
    }
    return true;
}

bool takeOverCursor(const std::string& from, const std::string& to, std::string& error)
{
    // RENAME_NOREPLACE fails if to already exists, so an existing cursor is never overwritten.
    bool moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved && (errno == EINVAL || errno == ENOSYS)) {
        // A filesystem without RENAME_NOREPLACE: a link does not replace either.
        moved = ::link(from.c_str(), to.c_str()) == 0;
        if (moved) ::unlink(from.c_str());
    }
    if (!moved) {
        error = from + " cannot become " + to + ": " + std::strerror(errno);
        return false;
    }
    // The folder sync is best effort here, and its failure does not change the result.
    const int dir = ::open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace kalvex::datalink
