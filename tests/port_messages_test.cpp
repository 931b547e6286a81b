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
using Reader = MessageReader;

// Builds an open failure on port 2 at /dev/ttyUSB0. Braced fields follow PortFailure's order:
// kind, number, path, system reason, open detail (cause, owning group, holders), then an empty
// loss detail.
PortFailure openFailed(Cause cause, std::string reason = {}, std::string group = {},
                       std::vector<PortHolder> holders = {})
{
    // Any argument left out stays empty, so a case tests how the message reads without a reason, a
    // group or holders.
    return {PortFailure::Kind::OpenFailed,
            2,
            "/dev/ttyUSB0",
            std::move(reason),
            {cause, std::move(group), std::move(holders)},
            {}};
}

// Refused while the device is awaited, and awaited still.
PortFailure whileAwaited(PortFailure failure)
{
    failure.awaited = true;
    return failure;
}

// A loss carries no open detail: its cause and reason go into the last part.
PortFailure lost(PortLoss::Cause cause, std::string reason = {})
{
    return {PortFailure::Kind::Lost, 2, "/dev/ttyUSB0", {}, {}, {cause, std::move(reason)}};
}

// One message case. name becomes the test's name; says lists pieces the message must contain,
// never lists pieces it must not.
struct MessageCase {
    const char* name;
    Reader reader;
    PortFailure failure;
    std::vector<std::string> says;
    std::vector<std::string> never;
};

// Parameterised over kMessages with no set-up of its own; each case runs
// SaysWhatHappenedAndWhatToDo.
class Message : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Message, SaysWhatHappenedAndWhatToDo)
{
    const MessageCase& c = GetParam();
    // The message depends only on the failure's values and who reads it, so no port or device is
    // needed.
    const std::string message = portFailureMessage(c.failure, c.reader);
    for (const std::string& part : c.says)
        EXPECT_NE(message.find(part), std::string::npos) << "lacks \"" << part << "\":\n"
                                                         << message;
    // The never list catches leftovers of empty fields; for example "()" would show an empty
    // holder list, and "group  " a blank group name.
    for (const std::string& part : c.never)
        EXPECT_EQ(message.find(part), std::string::npos) << "has \"" << part << "\":\n" << message;
    // The recorder has no port list to point at.
    if (c.reader == Reader::Recorder)
        for (const char* monitorsOnly : {"Port ", "port list", "from the list", "tooltip"})
            EXPECT_EQ(message.find(monitorsOnly), std::string::npos)
                << "has \"" << monitorsOnly << "\":\n"
                << message;
}

// A single holder, pid 812 named minicom, shared by the busy cases.
const std::vector<PortHolder> kMinicom = {{812, "minicom"}};

// The cases cover each open cause for both readers, the loss causes, and a port coming back. The
// recorder's cases also face the port-list check above.
const MessageCase kMessages[] = {
    {"PermissionNamesTheGroupAndTheCommand",
     Reader::Monitor,
     openFailed(Cause::Permission, "Permission denied", "dialout"),
     {"Port 2 (/dev/ttyUSB0) could not be opened: permission denied", "group dialout",
      "owns /dev/ttyUSB0", "sudo adduser $USER dialout\n", "log out and log in again",
      "choose the port once more"},
     {}},
    {"RecorderPermissionSaysStartAgain",
     Reader::Recorder,
     openFailed(Cause::Permission, "Permission denied", "dialout"),
     {"/dev/ttyUSB0 could not be opened: permission denied", "sudo adduser $USER dialout\n",
      "log out and log in again, and start kalvex_record again."},
     {}},
    // A group that cannot be told: where to find it, and the command with a blank for it.
    {"PermissionWithAnUnknownGroup",
     Reader::Monitor,
     openFailed(Cause::Permission, "Permission denied"),
     {"permission denied", "ls -l /dev/ttyUSB0", "sudo adduser $USER GROUP", "log out"},
     {"group  ", "adduser $USER \n"}},
    // Joining root is no fix: the administrator gives the device a group.
    {"PermissionOnADeviceOfRoot",
     Reader::Monitor,
     openFailed(Cause::Permission, "Permission denied", "root"),
     {"permission denied", "belongs to the group root", "administrator", "dialout"},
     {"adduser"}},
    {"BusyTellsOfTheOtherProgram",
     Reader::Monitor,
     openFailed(Cause::Busy, "Permission error while locking the device"),
     {"Port 2 (/dev/ttyUSB0) could not be opened: another program has it open.\n",
      "Close that program", "If kalvex_record is recording it, watch through its --share PATH."},
     {"permission", "adduser", "()"}},
    {"BusyNamesTheHolder",
     Reader::Monitor,
     openFailed(Cause::Busy, "Permission error while locking the device", {}, kMinicom),
     {"another program has it open (minicom, pid 812).\n"},
     {}},
    {"BusyNamesEveryHolderEvenWithoutAName",
     Reader::Recorder,
     openFailed(Cause::Busy, {}, {}, {{812, "minicom"}, {977, ""}}),
     {"/dev/ttyUSB0 could not be opened: another program has it open (minicom, pid 812; pid "
      "977).\n",
      "start kalvex_record again", "--share PATH"},
     {}},
    // Its device came back held by another program: the recorder waits on.
    {"RecorderAwaitingATakenDeviceWaitsOn",
     Reader::Recorder,
     whileAwaited(openFailed(Cause::Busy, {}, {}, {{812, "kalvex_spectrum"}})),
     {"/dev/ttyUSB0 could not be opened: another program has it open (kalvex_spectrum, pid "
      "812).\nkalvex_record reads on once that program lets it go; Ctrl-C stops it.",
      "--share PATH"},
     {"start kalvex_record again"}},
    {"MissingSaysThereIsNoDevice",
     Reader::Monitor,
     openFailed(Cause::Missing, "No such file or directory"),
     {"Port 2 (/dev/ttyUSB0) could not be opened", "there is no device at that path",
      "(No such file or directory)", "plugged in"},
     {"adduser"}},
    // The recorder waits for a device that is not there yet.
    {"RecorderWaitsForAMissingDevice",
     Reader::Recorder,
     openFailed(Cause::Missing, "No such file or directory"),
     {"there is no device at /dev/ttyUSB0", "plugged in",
      "kalvex_record waits for /dev/ttyUSB0 to appear; Ctrl-C stops it."},
     {"could not be opened"}},
    // /dev/null or a plain file: the system's ENOTTY words would only puzzle.
    {"NotASerialDevice",
     Reader::Monitor,
     openFailed(Cause::NotSerial, "Inappropriate ioctl for device"),
     {"Port 2 (/dev/ttyUSB0) could not be opened: it is not a serial device.\n",
      "Choose a port whose tooltip names a serial device"},
     {"ioctl"}},
    {"RecorderNotASerialDevice",
     Reader::Recorder,
     openFailed(Cause::NotSerial, "Inappropriate ioctl for device"),
     {"/dev/ttyUSB0 could not be opened: it is not a serial device.\n", "Give another DEVICE"},
     {"ioctl"}},
    {"NothingBehindTheNumber",
     Reader::Monitor,
     {PortFailure::Kind::OpenFailed,
      7,
      "",
      "no serial device is known by this number",
      {Cause::NoDevice, {}, {}},
      {}},
     {"Port 7 could not be opened: no serial device is known by this number", "tooltips"},
     {"()"}},
    {"OtherGivesTheSystemsReason",
     Reader::Monitor,
     openFailed(Cause::Other, "Is a directory"),
     {"Port 2 (/dev/ttyUSB0) could not be opened: Is a directory.",
      "Choose another port from the list."},
     {}},
    {"RecorderOtherGivesTheSystemsReason",
     Reader::Recorder,
     openFailed(Cause::Other, "Is a directory"),
     {"/dev/ttyUSB0 could not be opened: Is a directory.\n", "Give another DEVICE"},
     {}},
    {"LostWhenTheDeviceWentAway",
     Reader::Monitor,
     lost(PortLoss::Cause::Gone),
     {"Port 2 (/dev/ttyUSB0) was lost while reading: the device went away.", "The port is closed",
      "goes on by itself when the device comes back",
      "choosing a port from the list stops the wait"},
     {"could not be opened"}},
    {"LostWhileStillThereGivesTheReason",
     Reader::Monitor,
     lost(PortLoss::Cause::Failed, "Input/output error"),
     {"Port 2 (/dev/ttyUSB0) was lost while reading: Input/output error."},
     {"went away"}},
    {"LostShareSaysItsRecorderStopped",
     Reader::Monitor,
     lost(PortLoss::Cause::ShareStopped),
     {"was lost while reading: the recorder sharing this line stopped.", "comes back"},
     {"went away"}},
    {"RecorderLostWaitsForTheDevice",
     Reader::Recorder,
     lost(PortLoss::Cause::Gone),
     {"/dev/ttyUSB0 was lost while reading: the device went away.\n",
      "kalvex_record waits for /dev/ttyUSB0 to come back; Ctrl-C stops it."},
     {}},
    // A failure that names no reason still says something true.
    {"RecorderLostWithNoReasonGiven",
     Reader::Recorder,
     lost(PortLoss::Cause::Failed),
     {"/dev/ttyUSB0 was lost while reading: reading from it failed."},
     {": .", "went away"}},
    {"BackAfterALoss",
     Reader::Monitor,
     {PortFailure::Kind::Back, 2, "/dev/ttyUSB0", "", {}, {}},
     {"Port 2 (/dev/ttyUSB0) is back: reading goes on."},
     {"lost", "could not be opened"}},
    {"RecorderDeviceThere",
     Reader::Recorder,
     {PortFailure::Kind::Back, 1, "/dev/ttyUSB0", "", {}, {}},
     {"/dev/ttyUSB0 is there: reading goes on."},
     {"lost"}},
};
// Each case's name becomes its test's suffix, so names must be unique and form valid test names.
INSTANTIATE_TEST_SUITE_P(PortMessages, Message, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// openFailureCause sorts a Qt error by two more facts: whether the user may open the device, and
// whether it is a terminal.
TEST(PortMessages, QtErrorValuesSortedIntoCauses)
{
    struct Row {
        QSerialPort::SerialPortError error;
        bool userMayOpen, terminal;
        Cause cause;
    };
    // For example, PermissionError with userMayOpen true cannot be a missing right, so it is read
    // as Busy. UnsupportedOperationError is NotSerial only when the device is not a terminal.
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
    // On a mismatch the message names the row's inputs; the Qt error prints as its number.
    for (const Row& row : rows)
        EXPECT_EQ(openFailureCause(row.error, row.userMayOpen, row.terminal), row.cause)
            << "error " << row.error << ", may open " << row.userMayOpen << ", terminal "
            << row.terminal;
}

// ownerGroup gives the name of the group that owns the file at a path.
TEST(PortMessages, OwnerGroupIsTheFilesGroup)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const std::string path = file.fileName().toStdString();
    // Root gives the file to dialout, as udev does serial devices; anyone
    // else's new file has their own group.
    const struct group* dialout = ::getgrnam("dialout");
    // Only root can hand the file to dialout, and only where that group exists. Otherwise the new
    // file keeps the caller's effective group.
    if (::geteuid() == 0 && dialout != nullptr) {
        // A uid of -1 leaves the owner as it is and changes only the group.
        ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
        EXPECT_EQ(ownerGroup(path), "dialout");
    } else {
        EXPECT_EQ(ownerGroup(path), ::getgrgid(::getegid())->gr_name);
    }
    // A path with no file gives an empty name, which the messages treat as a group that cannot be
    // told.
    EXPECT_EQ(ownerGroup("/nonexistent/kalvex-tty"), "");
}

}  // namespace
}  // namespace kalvex
