/*
 * Creates a pseudo-terminal pair, sets its slave raw at 115200 baud, and serves reads and writes
 * on the non-blocking master. open() must run first: it sets master_ and slavePath_, which every
 * other method uses. The queue and permission methods reach the slave through slave() and
 * release(). These reuse the held descriptor or open and close one per call, so a held slave stays
 * open until the destructor.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kalvex {
namespace {

// Captures errno as the failing call left it, so it must run straight after that call; returns
// false so callers can return it directly.
bool failed(Pty::Error& error, Pty::Error::Kind kind, std::string what)
{
    error = {kind, std::move(what), errno};
    return false;
}

int openSlave(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

Pty::~Pty()
{
    removeLink();
    if (heldSlave_ >= 0) ::close(heldSlave_);
    if (master_ >= 0) ::close(master_);
}

bool Pty::open(Slave slave, Error& error)
{
    using Kind = Error::Kind;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // If posix_openpt succeeded but a later step failed, master_ stays set and the destructor
    // closes it.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        return failed(error, Kind::Make, "posix_openpt");
    char name[256];
    // The reentrant form writes into a local buffer; a name too long for it fails here.
    if (::ptsname_r(master_, name, sizeof name) != 0) return failed(error, Kind::Make, "ptsname_r");
    slavePath_ = name;
    const int fd = openSlave(slavePath_);
    if (fd < 0) return failed(error, Kind::Slave, slavePath_);
    // Raw before any reader comes, or the line discipline would echo the
    // device's bytes back as the reader's and mangle binary ones; the
    // setting outlives a close.
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    if (slave == Slave::Held)
        heldSlave_ = fd;
    else
        ::close(fd);
    return true;
}

bool Pty::placeLink(const std::string& path, Error& error)
{
    struct stat st {};
    // lstat judges the link itself, not its target; a path that does not exist yet passes on to be
    // created.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = {Error::Kind::NotALink, path, 0};
        return false;
    }
    // In the link's folder, so that the rename is atomic; a name already
    // there is someone else's and stays.
    std::string temporary;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        made = ::symlink(slavePath_.c_str(), temporary.c_str()) == 0;
        // Only a name collision tries the next number; any other error, or 100 taken names, leaves
        // made false.
        if (!made && errno != EEXIST) break;
    }
    if (!made || ::rename(temporary.c_str(), path.c_str()) != 0) {
        failed(error, Error::Kind::Link, path);
        // The temporary link is removed again when the rename fails, so no stray name is left
        // beside the path.
        if (made) ::unlink(temporary.c_str());
        return false;
    }
    link_ = path;
    return true;
}

void Pty::removeLink()
{
    if (link_.empty()) return;
    char target[256];
    // readlink does not terminate its result, so exactly n bytes are compared with the slave's
    // path.
    const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == slavePath_)
        ::unlink(link_.c_str());
    // Cleared whether or not the link was removed, so the destructor does not try again.
    link_.clear();
}

ssize_t Pty::read(std::span<std::uint8_t> into)
{
    ssize_t n = 0;
    do {
        n = ::read(master_, into.data(), into.size());
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t Pty::write(std::span<const std::uint8_t> bytes)
{
    ssize_t n = 0;
    do {
        n = ::write(master_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n;
}

int Pty::unreadBytes() const
{
    const int fd = slave();
    if (fd < 0) return -1;
    int n = -1;
    // FIONREAD on the slave counts bytes the master wrote that no reader has taken yet.
    if (::ioctl(fd, FIONREAD, &n) != 0) n = -1;
    release(fd);
    return n;
}

void Pty::discardUnread()
{
    const int fd = slave();
    if (fd < 0) return;
    ::tcflush(fd, TCIFLUSH);
    release(fd);
}

bool Pty::openToGroupOf(const std::string& device, std::string& error)
{
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        error = device + ": " + std::strerror(errno);
        return false;
    }
    const int fd = slave();
    // An owner of -1 leaves the owner unchanged, and fchmod runs only if fchown succeeded.
    const bool given =
        fd >= 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0 && ::fchmod(fd, 0660) == 0;
    if (!given)
        error =
            "cannot give " + slavePath_ + " the group of " + device + ": " + std::strerror(errno);
    if (fd >= 0) release(fd);
    return given;
}

int Pty::slave() const
{
    return heldSlave_ >= 0 ? heldSlave_ : openSlave(slavePath_);
}

void Pty::release(int slave) const
{
    // Closes only a descriptor that slave() opened for the moment, never the held one.
    if (slave != heldSlave_) ::close(slave);
}

}  // namespace kalvex
