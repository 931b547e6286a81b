#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kalvex::record {

// Appends records to files: the only place the recorder touches the disk,
// and the seam where tests make writes fail.
class FileSink {
public:
    struct Result {
        bool ok = true;
        std::string error;   // what went wrong, for the operator
        std::string note{};  // what the operator should know even so (a repaired file)
        // This call opened the file; `fileEnd` is then where the records
        // already in it end (RecordSpan::end of the last), none when empty.
        bool opened = false;
        std::optional<std::int64_t> fileEnd{};
    };
    virtual ~FileSink() = default;
    // Appends all of `bytes` to `path`, making the folders it needs. On any
    // failure the file is left as it was before the call.
    virtual Result append(const std::string& path, std::span<const std::uint8_t> bytes) = 0;
    // Everything appended so far reaches the disk, with the folders' entries
    // for the files and folders made.
    virtual Result sync() = 0;
    // Closes without forcing anything to disk: sync first.
    virtual void closeAll() = 0;
};

// The call that forces one file or folder to disk (fsync); a seam for tests.
using SyncCall = std::function<int(int fd)>;

// Files under `root` only, reached from it without following a symbolic
// link below it (the root itself may be one). A day file that is appended
// to for the first time is read first: a torn last record is cut off.
std::unique_ptr<FileSink> makePosixFileSink(const std::string& root, SyncCall sync = {});

// Makes `dir` and its parents, and proves a file can be written there.
FileSink::Result checkWritableFolder(const std::string& dir);

}  // namespace kalvex::record
