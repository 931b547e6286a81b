#pragma once

#include <unistd.h>

#include <utility>

namespace kalvex {

// One open file descriptor, closed when it goes: every early return of a
// function that opens a folder and a file in it closes both.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Ours no more: the caller closes it (and sees what close says).
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace kalvex
