// The simulator's end of a pseudo-terminal: the master, kept non-blocking,
// and the slave that a monitor opens as its serial port.
#pragma once

#include <string>

namespace kalvex::sim {

class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // A raw 115200-baud slave; false with the reason on stderr.
    bool open();
    // Also reachable as `path` until the end; an existing symlink is replaced.
    bool makeLink(const std::string& path);
    // Leaves a link alone that another instance has since pointed elsewhere.
    void removeLink();

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

    // True while nobody has the slave open.
    bool hungUp() const;
    // Reads whatever the host sent; true if it contained the request byte.
    bool drainInput();
    // Bytes written but never read stay queued in the slave and would greet
    // the next open as a stale half frame.
    void discardUnread();
    // Bytes still waiting in the slave for the reader; -1 if unknown.
    int unreadBytes() const;

private:
    int openSlave() const;

    int master_ = -1;
    std::string slavePath_;
    std::string linkPath_;
};

}  // namespace kalvex::sim
