#pragma once

#include <QFileSystemWatcher>
#include <QString>
#include <QTimer>

#include "platform/device_watch.h"

namespace kalvex {

// Watches the folder that holds the device (/dev for a USB adapter, the
// folder of a link to a pseudo-terminal), so a re-created path is seen at
// once, with no polling while it is missing. While the path exists but the
// caller has not cancelled (the device would not open yet), it asks again
// once a second.
class QtDeviceWatch final : public DeviceWatch {
public:
    QtDeviceWatch();
    void watch(const std::string& device, std::function<void()> mayBeBack) override;
    void cancel() override;

private:
    void check();

    QFileSystemWatcher folder_;
    QTimer retry_;
    QString device_;
    std::function<void()> mayBeBack_;
};

}  // namespace kalvex
