#pragma once

#include <QSerialPort>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#ifndef Q_OS_WIN
#include "platform/fd.h"
#endif

namespace kalvex {

inline constexpr int kPortCount = 15;
inline constexpr qint32 kBaudRate = 115200;
// Holds a whole frame at the highest rate (3 + 15 + 9 x 1275 bytes) and
// fits the 16-bit count the monitor reads.
inline constexpr qint64 kReceiveBufferSize = 30000;

// A device as a command line names it, as Qt is to be given it. Qt takes
// any name that does not start with '/', "./" or "../" to be under /dev, so
// a relative path is made absolute from the working folder; a bare name
// (ttyUSB0) that names nothing in the working folder stays one under /dev.
std::string devicePath(const std::string& given);

// Port numbers 1..15 to devices. On Windows number n is COMn; elsewhere the
// devices given on the command line come first, then the machine's serial
// ports sorted by device path.
class PortTable {
public:
    // Each device through devicePath().
    explicit PortTable(std::vector<std::string> devices);
    // The given devices, then those of `systemDevices()` not among them.
    static PortTable fromSystem(const std::vector<std::string>& givenDevices,
                                std::vector<std::string> system = systemDevices());
    // The machine's serial ports by device path, sorted. Reads sysfs for
    // every terminal, so it takes tens of milliseconds; safe on any thread.
    static std::vector<std::string> systemDevices();
    // Empty when no device is behind the number.
    std::string deviceFor(int number) const;

private:
    std::vector<std::string> devices_;
};

// What a failed QSerialPort::open() means for the operator. Qt reports a
// device that another program holds as a PermissionError too, so
// `userMayOpen` (the user's own rights to the device) tells the two apart;
// `terminal` tells a path that is no serial device (a file, /dev/null) from
// a port Qt cannot drive.
OpenFailure::Cause openFailureCause(QSerialPort::SerialPortError error, bool userMayOpen,
                                    bool terminal);
// The name of the group that owns `path`; empty when it cannot be told.
std::string ownerGroup(const std::string& path);

class QtSerialPort final : public SerialPort {
public:
    explicit QtSerialPort(PortTable table);

    void setListener(SerialListener* listener) override { listener_ = listener; }
    void setCommPort(int number) override { number_ = number; }
    int commPort() const override { return number_; }
    std::string deviceFor(int number) const override { return table_.deviceFor(number); }
    bool open() override;
    void close() override;
    bool isOpen() const override { return serial_.isOpen(); }
    std::string errorText() const override { return error_; }
    OpenFailure openFailure() const override { return openFailure_; }
    void setInputMode(InputMode mode) override { mode_ = mode; }
    void setInputLen(int count) override { inputLen_ = count; }
    int inBufferCount() const override;
    int input(std::span<std::uint8_t> into) override;
    void output(std::string_view text) override;
    std::int64_t bytesToWrite() const override { return serial_.bytesToWrite(); }

    using Tap = std::function<void(std::span<const std::uint8_t> bytes)>;
    // Every byte received, as it comes and before anything reads it. With a
    // tap the port holds what it received itself, up to the same limit.
    void setTap(Tap tap) { tap_ = std::move(tap); }

private:
    void onError(QSerialPort::SerialPortError error);
    // Why the open port is no longer usable, asked while it is still open.
    PortLoss lossNow(QSerialPort::SerialPortError error) const;
    int held() const { return static_cast<int>(held_.size() - heldHead_); }
    void pull();

    QSerialPort serial_;
    PortTable table_;
    SerialListener* listener_ = nullptr;
    int number_ = 0;
    // Text and binary reads both hand over raw bytes; the mode is kept for
    // the order of operations only.
    InputMode mode_ = InputMode::Text;
    int inputLen_ = 1;
    std::string error_;
    OpenFailure openFailure_;
    unsigned opening_ = 0;
    bool share_ = false;  // the open device is a recorder's share
#ifndef Q_OS_WIN
    // Our claim on the open device (flock), which binds root too and does not
    // hang on the name the device was opened by, as Qt's lock files do.
    Fd lock_;
#endif
    Tap tap_;
    std::vector<std::uint8_t> held_;
    std::size_t heldHead_ = 0;
};

}  // namespace kalvex
