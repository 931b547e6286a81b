/*
 * Writes timestamped messages and a redrawable status line to one stream; each public call holds
 * the mutex, and say and status share sayLocked.
 */
#include "record/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

namespace kalvex::record {

Console::Console() : Console(stderr, ::isatty(STDERR_FILENO) == 1) {}

std::size_t Console::width() const
{
    if (!live_) return 0;
    winsize size{};
    if (::ioctl(::fileno(to_), TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 0;
    // A line that fills the last column makes some terminals wrap it.
    return size.ws_col - 1u;
}

void Console::say(const std::string& message)
{
    const std::lock_guard lock(mutex_);
    sayLocked(message);
}

void Console::sayLocked(const std::string& message)
{
    // Erases the shown live line so the message takes its place; the line is drawn again after the
    // message.
    if (live_ && shown_) std::fputs("\r\033[K", to_);
    if (live_) {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        char at[16] = "";
        // If gmtime_r fails, the time prefix stays empty.
        if (::gmtime_r(&now, &utc)) std::strftime(at, sizeof at, "%H:%M:%SZ ", &utc);
        std::fputs(at, to_);
    }
    std::fprintf(to_, "kalvex_record: %s\n", message.c_str());
    if (live_ && shown_) std::fprintf(to_, "%s", last_.c_str());
    std::fflush(to_);
}

void Console::status(const std::string& line)
{
    const std::lock_guard lock(mutex_);
    // Off a terminal, the status is printed as a plain message and not kept for redrawing.
    if (!live_) {
        sayLocked(line);
        return;
    }
    last_ = line;
    shown_ = true;
    std::fprintf(to_, "\r\033[K%s", line.c_str());
    std::fflush(to_);
}

void Console::endLine()
{
    const std::lock_guard lock(mutex_);
    // The newline keeps the status on screen; later messages then neither erase nor redraw it.
    if (live_ && shown_) std::fputs("\n", to_);
    shown_ = false;
}

}  // namespace kalvex::record
