#pragma once

#include <functional>
#include <string>

namespace kalvex {

// Tells when a device path that went away may be back: while watching, and
// only then, `mayBeBack` runs from the event loop whenever the path exists
// again or, while it exists, at most once a second.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
    // Replaces any earlier watch.
    virtual void watch(const std::string& device, std::function<void()> mayBeBack) = 0;
    virtual void cancel() = 0;
};

// Watches nothing: a lost device stays lost.
class NoDeviceWatch final : public DeviceWatch {
public:
    void watch(const std::string&, std::function<void()>) override {}
    void cancel() override {}
};

}  // namespace kalvex
