#include "platform/qt_serial_port.h"

#include <QSerialPortInfo>
#include <algorithm>
#include <filesystem>
#include <system_error>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "platform/device_holders.h"
#endif
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h>
#endif

namespace kalvex {

OpenFailure::Cause openFailureCause(QSerialPort::SerialPortError error, bool userMayOpen,
                                    bool terminal)
{
    using Cause = OpenFailure::Cause;
    switch (error) {
        case QSerialPort::DeviceNotFoundError:
            return Cause::Missing;
        case QSerialPort::PermissionError:
            return userMayOpen ? Cause::Busy : Cause::Permission;
        case QSerialPort::OpenError:
            return Cause::Busy;
        case QSerialPort::UnsupportedOperationError:
            return terminal ? Cause::Other : Cause::NotSerial;
        default:
            return Cause::Other;
    }
}

std::string ownerGroup(const std::string& path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return {};
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    // getgrgid's record is static; the name is copied out at once.
    const struct group* owner = ::getgrgid(info.st_gid);
    return owner != nullptr && owner->gr_name != nullptr ? owner->gr_name : std::string();
#endif
}

namespace {

#ifndef Q_OS_WIN
// A serial device is a terminal; a plain file, a folder or /dev/null is not.
// Asked only after Qt opened the path and could not drive it.
bool isTerminal(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;  // cannot tell: the system's own reason is given then
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    return terminal;
}
#endif

// What the user could do with the device if no other program held it.
OpenFailure describeFailure(QSerialPort::SerialPortError error, const std::string& device)
{
#ifdef Q_OS_WIN
    // Windows answers "access denied" for a port in use; there is no group to join.
    return {openFailureCause(error, true, true), {}, {}};
#else
    const bool mayOpen = ::faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
    const bool terminal = error != QSerialPort::UnsupportedOperationError || isTerminal(device);
    OpenFailure failure{openFailureCause(error, mayOpen, terminal), {}, {}};
    if (failure.cause == OpenFailure::Cause::Permission) failure.group = ownerGroup(device);
    if (failure.cause == OpenFailure::Cause::Busy) failure.holders = deviceHolders(device);
    return failure;
#endif
}

// A recorder's share: a pseudo-terminal whose slave kalvex_record holds
// open. Told at the open, for when it closes it is gone with its recorder.
bool isRecordersShare(const std::string& device)
{
#ifdef Q_OS_LINUX
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    // The Unix 98 pseudo-terminal slaves' majors.
    const unsigned major = ::major(info.st_rdev);
    if (major < 136 || major > 143) return false;
    for (const PortHolder& holder : deviceHolders(device))
        if (holder.program == "kalvex_record") return true;
#else
    Q_UNUSED(device);
#endif
    return false;
}

#ifndef Q_OS_WIN
// Taken before Qt opens and sets up the line, so that a device another of
// our programs reads is left as it is. Open for the lock only: a device
// that will not open here is for Qt's open to explain.
enum class Claim { Taken, HeldElsewhere, NotTaken };
Claim claimDevice(const std::string& device, Fd& lock)
{
    lock.reset(::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (lock.get() < 0) return Claim::NotTaken;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return Claim::Taken;
    const bool held = errno == EWOULDBLOCK;
    lock.reset(-1);
    return held ? Claim::HeldElsewhere : Claim::NotTaken;
}
#endif

}  // namespace

std::string devicePath(const std::string& given)
{
#ifdef Q_OS_WIN
    return given;
#else
    if (given.empty() || given.front() == '/') return given;
    struct stat info {};
    if (given.find('/') == std::string::npos && ::lstat(given.c_str(), &info) != 0)
        return "/dev/" + given;
    // Not normalised: ".." after a symbolic link is the kernel's to resolve.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(given, error);
    return error ? given : absolute.string();
#endif
}

PortTable::PortTable(std::vector<std::string> devices) : devices_(std::move(devices))
{
    for (std::string& device : devices_) device = devicePath(device);
}

std::vector<std::string> PortTable::systemDevices()
{
    std::vector<std::string> system;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        system.push_back(info.systemLocation().toStdString());
    std::sort(system.begin(), system.end());
    return system;
}

PortTable PortTable::fromSystem(const std::vector<std::string>& givenDevices,
                                std::vector<std::string> system)
{
    std::vector<std::string> devices;
    for (const std::string& device : givenDevices) devices.push_back(devicePath(device));
    for (const std::string& device : system)
        if (std::find(devices.begin(), devices.end(), device) == devices.end())
            devices.push_back(device);
    return PortTable(std::move(devices));
}

std::string PortTable::deviceFor(int number) const
{
#ifdef Q_OS_WIN
    if (number >= 1) return "COM" + std::to_string(number);
    return {};
#else
    if (number < 1 || static_cast<std::size_t>(number) > devices_.size()) return {};
    return devices_[static_cast<std::size_t>(number - 1)];
#endif
}

QtSerialPort::QtSerialPort(PortTable table) : table_(std::move(table))
{
    QObject::connect(&serial_, &QSerialPort::readyRead, [this] {
        if (tap_) pull();
        if (listener_) listener_->bytesArrived();
    });
    QObject::connect(&serial_, &QSerialPort::errorOccurred,
                     [this](QSerialPort::SerialPortError error) { onError(error); });
}

bool QtSerialPort::open()
{
    error_.clear();
    openFailure_ = {};
    const std::string device = table_.deviceFor(number_);
    if (device.empty()) {
        error_ = "no serial device is known by this number";
        openFailure_.cause = OpenFailure::Cause::NoDevice;
        return false;
    }
    serial_.setPortName(QString::fromStdString(device));
    serial_.setBaudRate(kBaudRate);
    serial_.setDataBits(QSerialPort::Data8);
    serial_.setParity(QSerialPort::NoParity);
    serial_.setStopBits(QSerialPort::OneStop);
    serial_.setFlowControl(QSerialPort::NoFlowControl);
    serial_.setReadBufferSize(kReceiveBufferSize);
    ++opening_;
#ifndef Q_OS_WIN
    if (claimDevice(device, lock_) == Claim::HeldElsewhere) {
        error_ = "another program holds its lock";
        openFailure_ = {OpenFailure::Cause::Busy, {}, deviceHolders(device)};
        return false;
    }
#endif
    if (!serial_.open(QIODevice::ReadWrite)) {
        error_ = serial_.errorString().toStdString();
        openFailure_ = describeFailure(serial_.error(), device);
        serial_.clearError();
#ifndef Q_OS_WIN
        lock_.reset(-1);
#endif
        return false;
    }
    share_ = isRecordersShare(device);
    return true;
}

void QtSerialPort::close()
{
    if (serial_.isOpen()) serial_.close();
    serial_.clearError();
#ifndef Q_OS_WIN
    lock_.reset(-1);
#endif
    held_.clear();
    heldHead_ = 0;
}

int QtSerialPort::inBufferCount() const
{
    if (tap_) return held();
    return static_cast<int>(std::min<qint64>(serial_.bytesAvailable(), kReceiveBufferSize));
}

int QtSerialPort::input(std::span<std::uint8_t> into)
{
    const qint64 wanted = std::min<qint64>(std::max(inputLen_, 0), qint64(into.size()));
    if (tap_) {
        const int got = static_cast<int>(std::min<qint64>(wanted, held()));
        std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(heldHead_), got, into.begin());
        heldHead_ += static_cast<std::size_t>(got);
        // What waited behind a full hold comes in now: no new report is due.
        pull();
        return got;
    }
    const qint64 got = serial_.read(reinterpret_cast<char*>(into.data()), wanted);
    return got > 0 ? static_cast<int>(got) : 0;
}

void QtSerialPort::pull()
{
    for (;;) {
        const qint64 room = kReceiveBufferSize - held();
        const qint64 count = std::min(serial_.bytesAvailable(), room);
        if (count <= 0) return;
        if (heldHead_ > 0 && heldHead_ >= held_.size() / 2) {
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldHead_));
            heldHead_ = 0;
        }
        const std::size_t start = held_.size();
        held_.resize(start + static_cast<std::size_t>(count));
        const qint64 got = serial_.read(reinterpret_cast<char*>(held_.data() + start), count);
        held_.resize(start + static_cast<std::size_t>(std::max<qint64>(got, 0)));
        if (got <= 0) return;
        tap_(std::span<const std::uint8_t>(held_.data() + start, static_cast<std::size_t>(got)));
    }
}

void QtSerialPort::output(std::string_view text)
{
    if (serial_.isOpen()) serial_.write(text.data(), static_cast<qint64>(text.size()));
}

void QtSerialPort::onError(QSerialPort::SerialPortError error)
{
    const bool fatal = error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                       error == QSerialPort::WriteError;
    if (!fatal || !serial_.isOpen()) return;
    // Reported from the event loop: the error may come from inside a read or
    // write that the read loop is still in the middle of.
    const PortLoss loss = lossNow(error);
    const unsigned opening = opening_;
    QMetaObject::invokeMethod(
        &serial_,
        [this, loss, opening] {
            // Not for a port opened since: the loss was the old one's.
            if (listener_ && opening == opening_) listener_->portLost(loss);
        },
        Qt::QueuedConnection);
}

PortLoss QtSerialPort::lossNow(QSerialPort::SerialPortError error) const
{
#ifdef Q_OS_WIN
    Q_UNUSED(error);
    return {PortLoss::Cause::Failed, serial_.errorString().toStdString()};
#else
    // Qt's text carries errno as the failed call left it, and a read that
    // found the line hung up leaves it as some earlier call did: the facts
    // are asked again here.
    const int fd = static_cast<int>(serial_.handle());
    pollfd line{fd, POLLIN, 0};
    const bool hungUp = ::poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLNVAL)) != 0;
    struct stat info {};
    const bool gone = ::stat(table_.deviceFor(number_).c_str(), &info) != 0;
    if (hungUp || gone) return {share_ ? PortLoss::Cause::ShareStopped : PortLoss::Cause::Gone, {}};
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return {PortLoss::Cause::Failed, std::strerror(errno)};
    return {PortLoss::Cause::Failed,
            error == QSerialPort::WriteError ? "writing to it failed" : "reading from it failed"};
#endif
}

}  // namespace kalvex
