#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace kalvex {

// A pseudo-terminal that stands in for a serial device: raw at 115200 baud
// both ways, its master non-blocking, its slave reachable at a link. Plain
// POSIX, so the simulator builds without the rest.
class Pty {
public:
    // What went wrong, for the caller to say in its own words.
    struct Error {
        enum class Kind {
            Make,      // no terminal: `what` names the call that failed
            Slave,     // its slave did not open: `what` is its path
            NotALink,  // `what` exists and is no symbolic link
            Link,      // the link `what` could not be placed
        };
        Kind kind = Kind::Make;
        std::string what;
        int number = 0;  // the errno; 0 for NotALink
    };
    // Held: the terminal keeps its slave open itself, so that it lives on
    // between readers and its queue can always be measured and emptied.
    // Otherwise it is opened only for a moment when needed, and the master
    // sees a hangup whenever no reader has it open.
    enum class Slave { LeftToReaders, Held };

    Pty() = default;
    // Removes the link, as removeLink() does.
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool open(Slave slave, Error& error);
    // The slave is also reachable at `path`. An existing symbolic link there
    // is replaced; anything else is left alone and refused. The link is made
    // under a name of this process's own beside `path` and renamed over it,
    // so nothing else is ever touched.
    bool placeLink(const std::string& path, Error& error);
    // Only while the link still points at this terminal: another may have
    // taken the path since.
    void removeLink();

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    const std::string& link() const { return link_; }

    // read(2) and write(2) on the master, tried again after EINTR.
    ssize_t read(std::span<std::uint8_t> into);
    ssize_t write(std::span<const std::uint8_t> bytes);
    // Bytes written but not yet read, waiting in the slave; -1 if unknown.
    int unreadBytes() const;
    // Drops them: they would greet the next reader as a stale half frame.
    void discardUnread();
    // Whoever may open `device` may open the slave: its group, read and
    // write for the group. False, with `error`, when that cannot be given.
    bool openToGroupOf(const std::string& device, std::string& error);

private:
    // The held slave, or one opened for the moment; -1 when it will not open.
    int slave() const;
    void release(int slave) const;

    int master_ = -1;
    int heldSlave_ = -1;
    std::string slavePath_;
    std::string link_;
};

}  // namespace kalvex
