#pragma once

// The recorder's disk in memory: the sink writes into a MemoryDisk the test
// holds, so that the test can read what reached it and make it fail.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "archive/file_sink.h"

namespace kalvex::testing {

struct MemoryDisk {
    // Each file's bytes, by path.
    std::map<std::string, std::vector<std::uint8_t>> files;
    // Off for a run too long to keep (a benchmark): nothing goes into `files`.
    bool keep = true;
    // Every append and sync fails while set, as on a full disk.
    bool full = false;
    // Where files held records up to before this run: told on a file's
    // first append, as the real sink reads it from the file.
    std::map<std::string, std::int64_t> endsBefore;
};

class MemorySink final : public record::FileSink {
public:
    explicit MemorySink(MemoryDisk& disk) : disk_(disk) {}

    Result append(const std::string& path, std::span<const std::uint8_t> bytes) override
    {
        if (disk_.full) return {false, "cannot write " + path + ": No space left on device"};
        Result r;
        if (opened_.insert(path).second) {
            r.opened = true;
            if (const auto it = disk_.endsBefore.find(path); it != disk_.endsBefore.end())
                r.fileEnd = it->second;
        }
        if (disk_.keep) {
            auto& f = disk_.files[path];
            f.insert(f.end(), bytes.begin(), bytes.end());
        }
        return r;
    }
    Result sync() override { return disk_.full ? Result{false, "sync failed"} : Result{}; }
    void closeAll() override {}

private:
    MemoryDisk& disk_;
    std::set<std::string> opened_;
};

}  // namespace kalvex::testing
