#pragma once

// A filesystem of its own that fills: only root may mount one.
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace kalvex::testing {

class SmallDisk {
public:
    SmallDisk(const std::string& at, const char* size) : at_(at)
    {
        std::filesystem::create_directories(at);
        const std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

}  // namespace kalvex::testing
