#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace kalvex::record {

// Messages and the status line share one stream, stderr: on a terminal the
// live line is cleared before a message and drawn again after it; elsewhere
// (the journal) the status is a message like the others, and the journal
// adds the time; on a terminal each message carries its time (UTC).
class Console {
public:
    // stderr, live when it is a terminal.
    Console();
    Console(std::FILE* to, bool live) : to_(to), live_(live) {}

    bool live() const { return live_; }
    // Room for the live line: the terminal's columns less one, read anew at
    // each call; 0 (no limit) where it is not a terminal.
    std::size_t width() const;
    void say(const std::string& message);
    void status(const std::string& line);
    // Leaves the live line as it stands, before the last messages.
    void endLine();

private:
    void sayLocked(const std::string& message);

    std::mutex mutex_;
    std::FILE* to_;
    bool live_;
    bool shown_ = false;
    std::string last_;
};

}  // namespace kalvex::record
