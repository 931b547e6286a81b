#pragma once

// The uplink's cursor on disk: the sequence number of the last record the
// server acknowledged, one line of text, replaced atomically (a new file
// written and synced, renamed over the old, the folder synced).
#include <cstdint>
#include <optional>
#include <string>

namespace kalvex::datalink {

struct CursorRead {
    std::optional<std::uint64_t> seq;  // none: no file, or one that could not be read
    std::string error;                 // why a file there could not be read
};

CursorRead loadCursor(const std::string& path);
// false with error (naming the path) when it could not be made durable.
bool storeCursor(const std::string& path, std::uint64_t seq, std::string& error);
// Moves the cursor at `from` to `to`, never over a file there (so of
// several uplinks that try, one takes it); false with error (naming both)
// when it did not.
bool takeOverCursor(const std::string& from, const std::string& to, std::string& error);

}  // namespace kalvex::datalink
