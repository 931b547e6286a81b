#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kalvex::record {

// Appends records to files: the only place the recorder touches the disk,
// and the seam where tests make writes fail.
class FileSink {
public:
    struct Result {
        bool ok = true;
        std::string error;  // what went wrong, for the operator
    };
    virtual ~FileSink() = default;
    // Appends all of `bytes` to `path`, making the folders it needs. On any
    // failure the file is left as it was before the call.
    virtual Result append(const std::string& path, std::span<const std::uint8_t> bytes) = 0;
    // Everything appended so far reaches the disk.
    virtual Result sync() = 0;
    virtual void closeAll() = 0;
};

std::unique_ptr<FileSink> makePosixFileSink();

// Makes `dir` and its parents, and proves a file can be written there.
FileSink::Result checkWritableFolder(const std::string& dir);

}  // namespace kalvex::record
