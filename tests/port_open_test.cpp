// Ports opened through the real Qt Serial Port: nothing at the path, a file
// that is no serial device, a pseudo-terminal that another program holds or
// that the user may not open, or that another of our programs has locked;
// and the window's message for one of them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/form1.h"
#include "platform/device_holders.h"
#include "platform/qt_serial_port.h"
#include "qt_helpers.h"

namespace kalvex {
namespace {

using Cause = OpenFailure::Cause;
using testing::chooseItem;
using testing::waitFor;

// A pseudo-terminal whose other end nobody reads; its slave is the device.
class Pty {
public:
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
    }
    ~Pty()
    {
        if (holder_ >= 0) ::close(holder_);
        if (master_ >= 0) ::close(master_);
    }
    const std::string& path() const { return path_; }
    // The far end hangs up, as when the simulator or a recorder sharing
    // the line is killed.
    void closeMaster()
    {
        ::close(master_);
        master_ = -1;
    }
    // Opens the device as a terminal program does, which no one else may
    // open then but root.
    bool holdExclusively()
    {
        holder_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return holder_ >= 0 && ::ioctl(holder_, TIOCEXCL) == 0;
    }

private:
    int master_ = -1;
    int holder_ = -1;
    std::string path_;
};

// Another process that has `path` open until it goes, with the lock our
// programs take on the device they read, or without it as a share's
// recorder or the simulator has its terminal open.
class Holder {
public:
    Holder(const std::string& path, bool lock)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char ok = fd >= 0 && (!lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            char byte;
            while (::read(release_[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char ok = 0;
        ready_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~Holder() { release(); }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    void release()
    {
        if (release_[1] >= 0) ::close(std::exchange(release_[1], -1));
        if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool ready_ = false;
};

Cause openCause(const std::string& device)
{
    QtSerialPort port(PortTable({device}));
    port.setCommPort(1);
    EXPECT_FALSE(port.open()) << device;
    return port.openFailure().cause;
}

// What the probe says opening `device`: as a user with no groups (nobody)
// when the test runs as root, who may open anything; else as the test's user.
std::string probe(const std::string& device)
{
    // A copy where that user can reach it, wherever the build tree is.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("kalvex_port_probe"));
    const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    if (!dir.isValid() || !QFile::copy(QStringLiteral(KALVEX_PORT_PROBE_PATH), copy) ||
        !QFile::setPermissions(dir.path(), readable) || !QFile::setPermissions(copy, readable))
        return "no probe";
    QProcess process;
    if (::geteuid() == 0)
        process.start(QStringLiteral("setpriv"),
                      {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                       QStringLiteral("--clear-groups"), copy, QString::fromStdString(device)});
    else
        process.start(copy, {QString::fromStdString(device)});
    if (!process.waitForFinished(20000)) return "probe did not finish";
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed().toStdString();
}

// The numbers: the given devices in their order, then the machine's ports
// that were not given, listed apart from the table (on another thread).
TEST(PortTable, GivenDevicesFirstThenTheMachinesOthers)
{
    const PortTable table = PortTable::fromSystem({"/dev/ttyUSB1", "/dev/ttyS0"},
                                                  {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB1"});
    EXPECT_EQ(table.deviceFor(1), "/dev/ttyUSB1");
    EXPECT_EQ(table.deviceFor(2), "/dev/ttyS0");
    EXPECT_EQ(table.deviceFor(3), "/dev/ttyS1");
    EXPECT_EQ(table.deviceFor(4), "");
    EXPECT_EQ(table.deviceFor(0), "");

    const std::vector<std::string> system = PortTable::systemDevices();
    EXPECT_TRUE(std::is_sorted(system.begin(), system.end()));
}

// A device named on a command line. Qt would take "sub/tty" for
// /dev/sub/tty; a bare name is one under /dev unless the working folder
// holds it.
TEST(PortTable, ARelativePathIsTakenFromTheWorkingFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir.path().toStdString());
    const std::string here = std::filesystem::current_path().string();
    QFile(QStringLiteral("tty-here")).open(QIODevice::WriteOnly);
    struct Case {
        const char* given;
        std::string path;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"sub/tty", here + "/sub/tty"},
        {"../tty", here + "/../tty"},     {"tty-here", here + "/tty-here"},
        {"ttyUSB7", "/dev/ttyUSB7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PortTable({c.given}).deviceFor(1), c.path) << c.given;
        EXPECT_EQ(PortTable::fromSystem({c.given}, {"/dev/ttyS9"}).deviceFor(1), c.path) << c.given;
    }
    // A name and the machine's path for one device are one port.
    EXPECT_EQ(PortTable::fromSystem({"ttyS9"}, {"/dev/ttyS9"}).deviceFor(2), "");
    std::filesystem::current_path(was);
}

TEST(PortOpen, NothingAtThePathOrBehindTheNumber)
{
    EXPECT_EQ(openCause("/nonexistent/kalvex-tty"), Cause::Missing);
    QtSerialPort port(PortTable({"/nonexistent/kalvex-tty"}));
    port.setCommPort(2);
    EXPECT_FALSE(port.open());
    EXPECT_EQ(port.openFailure().cause, Cause::NoDevice);
}

// README promises "not a serial device" for these, not the system's
// "Inappropriate ioctl for device".
TEST(PortOpen, APlainFileOrDevNullIsNotASerialDevice)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    EXPECT_EQ(openCause(file.fileName().toStdString()), Cause::NotSerial);
    EXPECT_EQ(openCause("/dev/null"), Cause::NotSerial);
}

// Another process holding a device, named as ps names it, whichever path
// to the device it is looked up by.
TEST(DeviceHolders, FindsTheProcessThatHasTheDeviceOpen)
{
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    QTemporaryDir dir;
    const std::string link = dir.filePath(QStringLiteral("tty")).toStdString();
    ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
    EXPECT_TRUE(deviceHolders(pty.path()).empty()) << "nobody has it open yet";

    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the device until the test closes its end of the pipe.
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
        ::close(release[1]);
        char byte;
        while (fd >= 0 && ::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(release[0]);
    std::vector<PortHolder> holders;
    EXPECT_TRUE(waitFor([&] {
        holders = deviceHolders(link);
        return !holders.empty();
    }));
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, child);
    // A forked child keeps its parent's name.
    EXPECT_EQ(holders[0].program, programOf(static_cast<int>(::getpid())));
    EXPECT_FALSE(holders[0].program.empty());
    EXPECT_TRUE(deviceHolders("/nonexistent/kalvex-tty").empty());
}

class LossCounter final : public SerialListener {
public:
    void bytesArrived() override {}
    void portLost(const PortLoss& loss) override { losses.push_back(loss); }
    std::vector<PortLoss> losses;
};

// A read that finds the line hung up leaves errno as some earlier call did
// ("File exists", "No such file or directory"): the loss says the device
// went away instead, with the link to it still there as a killed simulator
// leaves it.
TEST(PortLoss, AHungUpLineIsADeviceThatWentAway)
{
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    QTemporaryDir dir;
    const std::string link = dir.filePath(QStringLiteral("tty")).toStdString();
    ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
    QtSerialPort port(PortTable({link}));
    LossCounter listener;
    port.setListener(&listener);
    port.setCommPort(1);
    ASSERT_TRUE(port.open());
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&] { return !listener.losses.empty(); }));
    EXPECT_EQ(listener.losses[0].cause, PortLoss::Cause::Gone);
    EXPECT_EQ(listener.losses[0].reason, "");
    port.close();
}

TEST(PortOpen, APortThatAnotherMonitorHoldsIsBusy)
{
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    QtSerialPort first(PortTable({pty.path()}));
    first.setCommPort(1);
    ASSERT_TRUE(first.open());
    EXPECT_EQ(openCause(pty.path()), Cause::Busy);
    first.close();
    // Let go, it opens again.
    QtSerialPort again(PortTable({pty.path()}));
    again.setCommPort(1);
    EXPECT_TRUE(again.open());
}

TEST(PortOpen, APortHeldExclusivelyByAnotherProgramIsBusy)
{
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    ASSERT_EQ(::chmod(pty.path().c_str(), 0666), 0);
    ASSERT_TRUE(pty.holdExclusively());
    EXPECT_EQ(probe(pty.path()), "Busy");
}

// The lock binds root too, where TIOCEXCL does not, and holds by whatever
// path each side opens the device (Qt's own lock files go by the name).
// Only the lock refuses: a terminal merely open elsewhere, as a share's
// slave is in its recorder, opens.
TEST(PortOpen, ADeviceAnotherProcessHasLockedIsBusyByEveryPath)
{
    struct Case {
        const char* what;
        bool locked;
        bool holderByLink, openByLink;
    };
    const Case cases[] = {
        {"locked, opened by its path", true, false, false},
        {"locked, opened through a link", true, false, true},
        {"locked through a link, opened by its path", true, true, false},
        {"open elsewhere, not locked", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path().empty());
        QTemporaryDir dir;
        const std::string link = dir.filePath(QStringLiteral("tty")).toStdString();
        ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
        Holder holder(c.holderByLink ? link : pty.path(), c.locked);
        ASSERT_TRUE(holder.ready());

        QtSerialPort port(PortTable({c.openByLink ? link : pty.path()}));
        port.setCommPort(1);
        ASSERT_EQ(port.open(), !c.locked);
        if (!c.locked) continue;
        const OpenFailure failure = port.openFailure();
        EXPECT_EQ(failure.cause, Cause::Busy);
        ASSERT_EQ(failure.holders.size(), 1u);
        EXPECT_EQ(failure.holders[0].pid, holder.pid());
        EXPECT_EQ(failure.holders[0].program, programOf(static_cast<int>(::getpid())));
        // As another user too, who may not even see who holds it.
        ASSERT_EQ(::chmod(pty.path().c_str(), 0666), 0);
        EXPECT_EQ(probe(pty.path()), "Busy");
        // Let go, it opens; and while ours, it is locked against the next.
        holder.release();
        ASSERT_TRUE(port.open()) << port.errorText();
        EXPECT_EQ(openCause(pty.path()), Cause::Busy);
        port.close();
    }
}

TEST(PortOpen, APortTheUserMayNotOpenNamesItsGroup)
{
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    std::string group;
    const struct group* dialout = ::getgrnam("dialout");
    if (::geteuid() == 0 && dialout != nullptr) {
        // As udev gives a serial adapter: root's, group dialout, rw for both.
        ASSERT_EQ(::chown(pty.path().c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(::chmod(pty.path().c_str(), 0660), 0);
        group = "dialout";
    } else {
        ASSERT_EQ(::chmod(pty.path().c_str(), 0), 0);
        group = ownerGroup(pty.path());
    }
    EXPECT_EQ(probe(pty.path()), "Permission " + group);
}

TEST(PortOpen, TheWindowSaysThatAnotherProgramHasThePort)
{
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    QtSerialPort holder(PortTable({pty.path()}));
    holder.setCommPort(1);
    ASSERT_TRUE(holder.open());

    QtSerialPort port(PortTable({pty.path()}));
    Form1 w(kMiniLayout, port);
    w.show();
    chooseItem(qobject_cast<QComboBox*>(w.control(Ctl::Combo1)), 0);
    QMessageBox* message = nullptr;
    ASSERT_TRUE(waitFor([&] {
        message = w.findChild<QMessageBox*>("portMessage");
        return message && message->isVisible();
    }));
    const QString text = message->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Port 1 (%1) could not be opened: another program "
                                               "has it open.")
                                    .arg(QString::fromStdString(pty.path()))))
        << text.toStdString();
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(w.state().portOpen, 0);
}

}  // namespace
}  // namespace kalvex
