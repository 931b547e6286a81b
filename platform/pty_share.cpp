#include "platform/pty_share.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kalvex {
namespace {

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::unique_ptr<PtyShare> PtyShare::create(const std::string& link, std::string& error)
{
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a symbolic link; not replaced";
        return nullptr;
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = systemError("cannot make a pseudo-terminal");
        if (master >= 0) ::close(master);
        return nullptr;
    }
    const char* name = ::ptsname(master);
    const std::string slavePath = name ? name : "";
    const int slave = slavePath.empty()
                          ? -1
                          : ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        error = systemError("cannot open the pseudo-terminal's slave");
        ::close(master);
        return nullptr;
    }
    // Raw both ways before any reader comes: an echo would send the device's
    // own bytes back as if the reader had written them.
    termios tio {};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(slave, TCSANOW, &tio);

    // A name of this process's own in the link's folder, so that the rename
    // is atomic; one already there is someone else's and stays.
    std::string temporary;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        temporary = link + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        made = ::symlink(slavePath.c_str(), temporary.c_str()) == 0;
        if (!made && errno != EEXIST) break;
    }
    if (!made || ::rename(temporary.c_str(), link.c_str()) != 0) {
        error = systemError("cannot place the link " + link);
        if (made) ::unlink(temporary.c_str());
        ::close(slave);
        ::close(master);
        return nullptr;
    }
    return std::unique_ptr<PtyShare>(new PtyShare(master, slave, link, slavePath));
}

PtyShare::PtyShare(int master, int slave, std::string link, std::string slavePath)
    : master_(master), slave_(slave), link_(std::move(link)), slavePath_(std::move(slavePath))
{
}

PtyShare::~PtyShare()
{
    // Only our own link: another share may have taken the path since.
    char target[256] = {};
    const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && slavePath_ == std::string(target, static_cast<std::size_t>(n)))
        ::unlink(link_.c_str());
    ::close(slave_);
    ::close(master_);
}

bool PtyShare::openToGroupOf(const std::string& device, std::string& error)
{
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        error = systemError(device);
        return false;
    }
    if (::fchown(slave_, static_cast<uid_t>(-1), st.st_gid) != 0 || ::fchmod(slave_, 0660) != 0) {
        error = systemError("cannot give " + slavePath_ + " the group of " + device);
        return false;
    }
    return true;
}

void PtyShare::offer(std::span<const std::uint8_t> bytes)
{
    // Nobody reads, or the reader fell behind: its bytes are old. The kernel
    // counts the queue a little late, so a full terminal empties it too.
    if (queued() >= kBacklogLimit) emptyQueue();
    bool emptied = false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            sent_ += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (!emptied) {
            emptyQueue();
            emptied = true;
        } else {
            break;  // the rest is dropped
        }
    }
    dropped_ += bytes.size() - done;
}

int PtyShare::queued() const
{
    int count = 0;
    return ::ioctl(slave_, FIONREAD, &count) == 0 ? count : 0;
}

void PtyShare::emptyQueue()
{
    // Bytes the kernel holds beyond its count are not known here: they stay
    // counted as sent, so the count of dropped ones is a floor.
    const auto queued = static_cast<std::uint64_t>(this->queued());
    ::tcflush(slave_, TCIFLUSH);
    const std::uint64_t lost = std::min(queued, sent_);
    sent_ -= lost;
    dropped_ += lost;
}

PtyShare::Taken PtyShare::takeRequests(std::int64_t nowMillis, bool deviceReady, char request)
{
    std::uint8_t buffer[kReadLimit];
    ssize_t n = 0;
    do {
        n = ::read(master_, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    Taken taken;
    if (n <= 0) return taken;
    taken.full = n == static_cast<ssize_t>(sizeof buffer);
    auto requests = static_cast<std::uint64_t>(
        std::count(buffer, buffer + n, static_cast<std::uint8_t>(request)));
    if (requests == 0) return taken;
    if (deviceReady && (!lastPassed_ || nowMillis - *lastPassed_ >= kRequestSpacingMillis)) {
        lastPassed_ = nowMillis;
        taken.request = true;
        ++passed_;
        --requests;
    }
    refused_ += requests;
    return taken;
}

}  // namespace kalvex
