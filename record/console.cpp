#include "record/console.h"

#include <unistd.h>

namespace kalvex::record {

Console::Console() : Console(stderr, ::isatty(STDERR_FILENO) == 1) {}

void Console::say(const std::string& message)
{
    if (live_ && shown_) std::fputs("\r\033[K", to_);
    std::fprintf(to_, "kalvex_record: %s\n", message.c_str());
    if (live_ && shown_) std::fprintf(to_, "%s", last_.c_str());
    std::fflush(to_);
}

void Console::status(const std::string& line)
{
    if (!live_) {
        say(line);
        return;
    }
    last_ = line;
    shown_ = true;
    std::fprintf(to_, "\r\033[K%s", line.c_str());
    std::fflush(to_);
}

void Console::endLine()
{
    if (live_ && shown_) std::fputs("\n", to_);
    shown_ = false;
}

}  // namespace kalvex::record
