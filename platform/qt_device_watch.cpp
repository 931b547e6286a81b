#include "platform/qt_device_watch.h"

#include <QFileInfo>

namespace kalvex {

QtDeviceWatch::QtDeviceWatch()
{
    retry_.setSingleShot(true);
    retry_.setInterval(1000);
    QObject::connect(&folder_, &QFileSystemWatcher::directoryChanged, [this] { check(); });
    QObject::connect(&retry_, &QTimer::timeout, [this] { check(); });
}

void QtDeviceWatch::watch(const std::string& device, std::function<void()> mayBeBack)
{
    cancel();
    device_ = QString::fromStdString(device);
    mayBeBack_ = std::move(mayBeBack);
    const QString folder = QFileInfo(device_).absolutePath();
    if (!folder_.addPath(folder)) {
        // No folder to watch (gone, or no inotify): ask once a second instead.
        retry_.start();
        return;
    }
    // It may already be back, or never have gone from the folder.
    if (QFileInfo::exists(device_)) retry_.start();
}

void QtDeviceWatch::cancel()
{
    mayBeBack_ = nullptr;
    retry_.stop();
    if (!folder_.directories().isEmpty()) folder_.removePaths(folder_.directories());
}

void QtDeviceWatch::check()
{
    if (!mayBeBack_) return;
    const bool watchingFolder = !folder_.directories().isEmpty();
    if (QFileInfo::exists(device_)) {
        // A copy: the call may cancel this watch, or start another.
        const std::function<void()> call = mayBeBack_;
        call();
        if (mayBeBack_ && !retry_.isActive()) retry_.start();
    } else if (!watchingFolder) {
        retry_.start();
    }
}

}  // namespace kalvex
