#pragma once

// A folder of its own for one test, removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kalvex::testing {

class ScratchDir {
public:
    ScratchDir()
    {
        char name[] = "/tmp/kalvex_test_XXXXXX";
        if (const char* made = ::mkdtemp(name)) path_ = made;
    }
    ~ScratchDir()
    {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kalvex::testing
