// What the operator reads when a port fails, from the failure's values alone,
// and how Qt's error values are sorted into causes.
#include "acquisition/port_messages.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSerialPort>
#include <QTemporaryFile>
#include <string>
#include <vector>

#include "platform/qt_serial_port.h"

namespace kalvex {
namespace {

using Cause = OpenFailure::Cause;

PortFailure openFailed(Cause cause, std::string reason = {}, std::string group = {})
{
    return {PortFailure::Kind::OpenFailed, 2, "/dev/ttyUSB0", std::move(reason), {cause, group}};
}

struct MessageCase {
    const char* name;
    PortFailure failure;
    std::vector<std::string> says;
    std::vector<std::string> never;
};

class Message : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Message, SaysWhatHappenedAndWhatToDo)
{
    const MessageCase& c = GetParam();
    const std::string message = portFailureMessage(c.failure);
    for (const std::string& part : c.says)
        EXPECT_NE(message.find(part), std::string::npos) << "lacks \"" << part << "\":\n"
                                                         << message;
    for (const std::string& part : c.never)
        EXPECT_EQ(message.find(part), std::string::npos) << "has \"" << part << "\":\n" << message;
}

const MessageCase kMessages[] = {
    {"PermissionNamesTheGroupAndTheCommand",
     openFailed(Cause::Permission, "Permission denied", "dialout"),
     {"Port 2 (/dev/ttyUSB0) could not be opened: permission denied", "group dialout",
      "owns /dev/ttyUSB0", "sudo adduser $USER dialout\n", "log out and log in again"},
     {}},
    // A group that cannot be told: where to find it, and the command with a blank for it.
    {"PermissionWithAnUnknownGroup",
     openFailed(Cause::Permission, "Permission denied"),
     {"permission denied", "ls -l /dev/ttyUSB0", "sudo adduser $USER GROUP", "log out"},
     {"group  ", "adduser $USER \n"}},
    // Joining root is no fix: the administrator gives the device a group.
    {"PermissionOnADeviceOfRoot",
     openFailed(Cause::Permission, "Permission denied", "root"),
     {"permission denied", "belongs to the group root", "administrator", "dialout"},
     {"adduser"}},
    {"BusyTellsOfTheOtherProgram",
     openFailed(Cause::Busy, "Permission error while locking the device"),
     {"Port 2 (/dev/ttyUSB0) could not be opened", "another program has it open",
      "Close that program"},
     {"permission", "adduser"}},
    {"MissingSaysThereIsNoDevice",
     openFailed(Cause::Missing, "No such file or directory"),
     {"Port 2 (/dev/ttyUSB0) could not be opened", "there is no device at that path",
      "(No such file or directory)", "plugged in"},
     {"adduser"}},
    {"NotASerialDevice",
     openFailed(Cause::NotSerial, "Inappropriate ioctl for device"),
     {"it is not a serial device", "(Inappropriate ioctl for device)"},
     {}},
    {"NothingBehindTheNumber",
     {PortFailure::Kind::OpenFailed,
      7,
      "",
      "no serial device is known by this number",
      {Cause::NoDevice, {}}},
     {"Port 7 could not be opened: no serial device is known by this number", "tooltips"},
     {"()"}},
    {"OtherGivesTheSystemsReason",
     openFailed(Cause::Other, "Is a directory"),
     {"Port 2 (/dev/ttyUSB0) could not be opened: Is a directory.",
      "Choose another port from the list."},
     {}},
    {"LostWhileReading",
     {PortFailure::Kind::Lost, 2, "/dev/ttyUSB0", "Device disappeared from the system", {}},
     {"Port 2 (/dev/ttyUSB0) was lost while reading: Device disappeared from the system.",
      "The port is closed", "goes on by itself when the device comes back",
      "choosing a port from the list stops the wait"},
     {"could not be opened"}},
    {"BackAfterALoss",
     {PortFailure::Kind::Back, 2, "/dev/ttyUSB0", "", {}},
     {"Port 2 (/dev/ttyUSB0) is back: reading goes on."},
     {"lost", "could not be opened"}},
};
INSTANTIATE_TEST_SUITE_P(PortMessages, Message, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortMessages, QtErrorValuesSortedIntoCauses)
{
    struct Row {
        QSerialPort::SerialPortError error;
        bool userMayOpen, characterDevice;
        Cause cause;
    };
    const Row rows[] = {
        {QSerialPort::DeviceNotFoundError, true, false, Cause::Missing},
        // Qt says PermissionError both for a device the user may not open and
        // for one that another program holds (lock file, or EBUSY).
        {QSerialPort::PermissionError, false, true, Cause::Permission},
        {QSerialPort::PermissionError, true, true, Cause::Busy},
        {QSerialPort::OpenError, true, true, Cause::Busy},
        {QSerialPort::UnsupportedOperationError, true, false, Cause::NotSerial},
        {QSerialPort::UnsupportedOperationError, true, true, Cause::Other},
        {QSerialPort::UnknownError, true, false, Cause::Other},
        {QSerialPort::ResourceError, true, true, Cause::Other},
    };
    for (const Row& row : rows)
        EXPECT_EQ(openFailureCause(row.error, row.userMayOpen, row.characterDevice), row.cause)
            << "error " << row.error << ", may open " << row.userMayOpen << ", character device "
            << row.characterDevice;
}

TEST(PortMessages, OwnerGroupIsTheFilesGroup)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const std::string path = file.fileName().toStdString();
    // Root gives the file to dialout, as udev does serial devices; anyone
    // else's new file has their own group.
    const struct group* dialout = ::getgrnam("dialout");
    if (::geteuid() == 0 && dialout != nullptr) {
        ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
        EXPECT_EQ(ownerGroup(path), "dialout");
    } else {
        EXPECT_EQ(ownerGroup(path), ::getgrgid(::getegid())->gr_name);
    }
    EXPECT_EQ(ownerGroup("/nonexistent/kalvex-tty"), "");
}

}  // namespace
}  // namespace kalvex
