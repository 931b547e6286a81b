/*
 * Manages the simulator's side of a pseudo-terminal. open() makes the master non-blocking, then
 * opens the slave briefly to set it raw at 115200 baud. The object keeps only the master
 * descriptor, so discardUnread and unreadBytes each open the slave again, non-blocking and without
 * making it the controlling terminal, and close it at once. drainInput empties the master of
 * whatever the host wrote. The optional symlink is removed only while it still points at this
 * slave.
 */
#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/frame_encoder.h"
#include "sim/wait.h"

namespace kalvex::sim {

namespace {

bool fail(const char* what)
{
    // Returns false so that a failing step can `return fail(...)` directly. It reports errno as
    // the failed call left it.
    std::fprintf(stderr, "kalvex_sim: %s: %s\n", what, std::strerror(errno));
    return false;
}

// What the reader wrote, so that one can tell exactly what reached the device.
void traceReceived(const std::uint8_t* bytes, std::size_t n)
{
    if (!g_verbose) return;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        char hex[8];
        // Printable ASCII is shown as itself, except the backslash. That byte and every other one
        // is shown as \xNN, so 0x0d appears as "\x0d" and '\\' as "\x5c", and no output can be
        // read two ways.
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '\\')
            text += static_cast<char>(bytes[i]);
        else
            text.append(
                hex, static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "\\x%02x", bytes[i])));
    }
    trace("received \"%s\"", text.c_str());
}

}  // namespace

Pty::~Pty()
{
    removeLink();
    if (master_ >= 0) ::close(master_);
}

bool Pty::open()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return fail("posix_openpt");
    char name[256];
    if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname_r");
    slavePath_ = name;
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
    // Raw before anyone opens it, or the line discipline would echo the
    // request back and mangle binary bytes; the setting outlives our close.
    const int slave = openSlave();
    if (slave < 0) return fail(slavePath_.c_str());
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    return true;
}

bool Pty::makeLink(const std::string& path)
{
    struct stat st {};
    // lstat does not follow a link, so an existing symlink is replaced even when its target is
    // gone, while a regular file or folder is refused.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "kalvex_sim: %s exists and is not a symlink\n", path.c_str());
            return false;
        }
        ::unlink(path.c_str());
    }
    if (::symlink(slavePath_.c_str(), path.c_str()) != 0) return fail(path.c_str());
    linkPath_ = path;
    return true;
}

void Pty::removeLink()
{
    if (linkPath_.empty()) return;
    char target[256];
    // readlink does not end the text with a NUL, so n is used as its length. A target of 255 bytes
    // or more is cut short, will not match, and the link is left in place.
    const ssize_t n = ::readlink(linkPath_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == slavePath_)
        ::unlink(linkPath_.c_str());
    linkPath_.clear();
}

bool Pty::hungUp() const
{
    // A poll with no wait, which reports a hangup while no process has the slave open.
    return waitFd(master_, POLLIN, Clock::duration::zero()).hup;
}

bool Pty::drainInput()
{
    bool request = false;
    std::uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            // Reading goes on after the request byte is seen, so the master is left empty. Every
            // chunk read is traced.
            request = request || std::memchr(buf, kRequestByte, static_cast<std::size_t>(n));
            traceReceived(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return request;  // EAGAIN, or EIO once the slave is closed
    }
}

void Pty::discardUnread()
{
    const int slave = openSlave();
    if (slave < 0) return;
    // TCIFLUSH on the slave throws away bytes the master wrote that the slave's reader has not yet
    // taken.
    tcflush(slave, TCIFLUSH);
    ::close(slave);
}

int Pty::unreadBytes() const
{
    const int slave = openSlave();
    if (slave < 0) return -1;
    int n = -1;
    // FIONREAD on the slave counts bytes written to the master that are still queued for the
    // slave's reader.
    if (ioctl(slave, FIONREAD, &n) != 0) n = -1;
    ::close(slave);
    return n;
}

int Pty::openSlave() const
{
    return ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace kalvex::sim
