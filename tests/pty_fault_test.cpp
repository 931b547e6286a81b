// Faults on the line, through the real serial stack on a pseudo-terminal
// with the simulator making them: each is survived, and the frame count and
// the traces are right afterwards.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <cmath>

#include "app/form1.h"
#include "platform/qt_serial_port.h"
#include "qt_helpers.h"
#include "sim_process.h"

namespace kalvex {
namespace {

using testing::chooseItem;
using testing::Simulator;
using testing::waitFor;

// Steady codes without the bytes of "H", "D", "A", so a trace value that is
// not its channel's came from bytes read as the wrong part of a frame.
constexpr std::uint32_t kCodes[3] = {0x123456, 0x654321, 0x7F0102};

double volts(int channel)
{
    return kCodes[channel - 1] / 838860.0 - 10.0;
}

QStringList steadySignals()
{
    QStringList args;
    for (int c = 1; c <= 3; ++c)
        args << "--signal" << QStringLiteral("%1=const:%2").arg(c).arg(kCodes[c - 1]);
    return args;
}

// kalvex_spectrum on the simulator's pty, DC removal off so the traces show
// the codes as sent; rate code 20 (100 instants a frame).
class Monitor {
public:
    explicit Monitor(const std::string& device)
        : port(PortTable({device})), w(kSpectrumLayout, port)
    {
        w.show();
        qobject_cast<QAbstractButton*>(w.control(Ctl::Check2))->click();
        chooseItem(qobject_cast<QComboBox*>(w.control(Ctl::Combo1)), 0);
    }
    int count() const { return w.state().blockCount; }
    std::string text(Ctl id) const
    {
        return qobject_cast<QLineEdit*>(w.control(id))->text().toStdString();
    }
    // The count reached and then held for a while: nothing more comes.
    bool settlesAt(int frames)
    {
        if (!waitFor([&] { return count() >= frames; }, 90000)) return false;
        QTest::qWait(500);
        return count() == frames && text(Ctl::Text4) == std::to_string(frames);
    }
    // Every sample in the visible window is its channel's.
    void expectTracesRight() const
    {
        const MonitorState& s = w.state();
        ASSERT_GE(s.stripCount, s.timeWindow) << "the strips scroll";
        const StripBuffer* strips[] = {&s.strip1, &s.strip2, &s.strip3};
        for (int c = 1; c <= 3; ++c)
            for (int j = 0; j < s.timeWindow; ++j)
                ASSERT_NEAR((*strips[c - 1])[j], volts(c), 1e-9) << "channel " << c << " at " << j;
    }

    QtSerialPort port;
    Form1 w;
};

Simulator simulator(const QStringList& faults, int frames)
{
    return Simulator(QStringList{"--rate-code", "20", "--fast", "--frames", QString::number(frames)}
                     << steadySignals() << faults);
}

TEST(PtyFaults, RandomBytesBetweenFrames)
{
    Simulator sim = simulator({"--noise-frame", "4:10240", "--noise-frame", "9:10240"}, 25);
    ASSERT_FALSE(sim.device().empty());
    Monitor m(sim.device());
    ASSERT_TRUE(m.settlesAt(24)) << m.count();
    m.expectTracesRight();
}

// The cut frame's block is made whole with the next frame's first bytes, so
// that frame is lost too; the one after is found again.
TEST(PtyFaults, AFrameCutOffInMidBlock)
{
    Simulator sim = simulator({"--cut-frame", "4"}, 25);
    ASSERT_FALSE(sim.device().empty());
    Monitor m(sim.device());
    ASSERT_TRUE(m.settlesAt(23)) << m.count();
    m.expectTracesRight();
}

// 17 bytes of a frame, one short of what the sync search waits for, then a
// minute of silence: the window stays usable and shows the 17 bytes waiting.
TEST(PtyFaults, AStallOfSeventeenBytesForAMinute)
{
    Simulator sim = simulator({"--stall", "14:60"}, 25);
    ASSERT_FALSE(sim.device().empty());
    Monitor m(sim.device());
    ASSERT_TRUE(waitFor([&] { return m.count() == 12 && m.text(Ctl::Text1) == "17"; }, 30000))
        << m.count() << " " << m.text(Ctl::Text1);
    qobject_cast<QAbstractButton*>(m.w.control(Ctl::Command4))->click();
    EXPECT_EQ(m.w.state().timeWindow, 899);
    QTest::qWait(2000);
    EXPECT_EQ(m.count(), 12);
    ASSERT_TRUE(m.settlesAt(24)) << m.count();
    m.expectTracesRight();
}

// Frames at line speed and back to back after a pause: at rate code 255 the
// 30 frames are more than the receive buffer holds, and none is lost.
TEST(PtyFaults, ABurstOfThirtyFramesAfterAPause)
{
    Simulator sim(QStringList{"--rate-code", "255", "--frames", "36", "--burst", "5:30:3"}
                  << steadySignals());
    ASSERT_FALSE(sim.device().empty());
    Monitor m(sim.device());
    ASSERT_TRUE(m.settlesAt(35)) << m.count();
    m.expectTracesRight();
}

// The device goes in the middle of a block: reported, the partial frame not
// counted, and the traces hold only whole frames.
TEST(PtyFaults, TheDeviceVanishingMidBlock)
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyGone"));
    Simulator sim = simulator({"--vanish", "13", "--link", link}, 25);
    ASSERT_FALSE(sim.device().empty());
    Monitor m(link.toStdString());
    QMessageBox* message = nullptr;
    ASSERT_TRUE(waitFor([&] {
        message = m.w.findChild<QMessageBox*>("portMessage");
        return message && message->isVisible() && message->text().contains("was lost");
    }));
    // The true reason, not errno as some earlier call left it.
    EXPECT_EQ(message->text().section('\n', 0, 0).toStdString(),
              "Port 1 (" + link.toStdString() + ") was lost while reading: the device went away.");
    EXPECT_EQ(m.count(), 11);
    EXPECT_EQ(m.w.state().portOpen, 0);
    m.expectTracesRight();
    // Still usable, and waiting for the device to come back.
    qobject_cast<QAbstractButton*>(m.w.control(Ctl::Command5))->click();
    EXPECT_EQ(m.w.state().timeWindow, 1099);
    EXPECT_TRUE(m.w.readLoop().waitingForDevice());
}

}  // namespace
}  // namespace kalvex
