// The real serial stack on a pseudo-terminal with the simulator on the other
// end: what the window shows is what the simulator sent.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <memory>

#include "app/form1.h"
#include "mseed_writer.h"
#include "platform/qt_serial_port.h"
#include "qt_helpers.h"
#include "sim_process.h"

namespace kalvex {
namespace {

using testing::chooseItem;
using testing::Simulator;
using testing::waitFor;

QString text(const Form1& w, Ctl id)
{
    return qobject_cast<QLineEdit*>(w.control(id))->text();
}
QComboBox* combo(const Form1& w)
{
    return qobject_cast<QComboBox*>(w.control(Ctl::Combo1));
}

TEST(Pty, TextsShowWhatTheDigitizerSent)
{
    Simulator sim({"--rate-code", "20", "--date", "15-03-15", "--time", "07:05:30", "--fast",
                   "--frames", "4"});
    ASSERT_FALSE(sim.device().empty());
    QtSerialPort port(PortTable({sim.device()}));
    Form1 w(kSpectrumLayout, port);
    w.show();
    chooseItem(combo(w), 0);

    // The first frame (07:05:30) only gives the rate; the other three count.
    ASSERT_TRUE(waitFor([&] { return text(w, Ctl::Text4) == "3"; }))
        << text(w, Ctl::Text4).toStdString();
    EXPECT_EQ(text(w, Ctl::Text2), "100");
    EXPECT_EQ(text(w, Ctl::Text3), "Current Date =  15 / 03 / 15    Current Time =  07 : 05 : 33");
    EXPECT_EQ(w.state().blockBytes, 900);
    EXPECT_TRUE(waitFor([&] { return text(w, Ctl::Text1) == "0"; }));
}

// The digitizer's rate changed from code 20 to 40 at its fourth frame: the
// fourth and fifth are no frames yet, the sixth is read at the new rate.
TEST(Pty, ARateChangeIsFollowedWithinFourFrames)
{
    Simulator sim({"--rate-code", "20", "--rate-change", "4:40", "--time", "07:05:30", "--fast",
                   "--frames", "10"});
    ASSERT_FALSE(sim.device().empty());
    QtSerialPort port(PortTable({sim.device()}));
    Form1 w(kMiniLayout, port);
    w.show();
    chooseItem(combo(w), 0);
    ASSERT_TRUE(waitFor([&] { return text(w, Ctl::Text4) == "7"; }))
        << text(w, Ctl::Text4).toStdString();
    EXPECT_EQ(text(w, Ctl::Text2), "200");
    EXPECT_EQ(text(w, Ctl::Text3).right(2), "39");
    EXPECT_EQ(w.state().blockBytes, 1800);
}

// A recording of libmseed's own making, sent again by the simulator: the
// window shows the recorded rate, date and time.
TEST(Pty, TheWindowShowsAReplayedRecording)
{
    QTemporaryDir dir;
    const std::string file = dir.filePath("rec.mseed").toStdString();
    std::vector<std::int32_t> counts;
    for (int i = 0; i < 4 * 20; ++i) counts.push_back(1000 * (i % 7) - 3000);
    ASSERT_TRUE(testing::writeMseed(file, "KALVX", "SHZ", "2026-03-15T07:05:30", 20, counts));

    Simulator sim({"--replay", QString::fromStdString(file), "--fast"});
    ASSERT_FALSE(sim.device().empty());
    QtSerialPort port(PortTable({sim.device()}));
    Form1 w(kSpectrumLayout, port);
    w.show();
    for (Ctl id : {Ctl::Check5, Ctl::Check6})
        qobject_cast<QAbstractButton*>(w.control(id))->click();
    chooseItem(combo(w), 0);
    ASSERT_TRUE(waitFor([&] { return text(w, Ctl::Text4) == "3"; }))
        << text(w, Ctl::Text4).toStdString();
    EXPECT_EQ(text(w, Ctl::Text2), "20");
    EXPECT_EQ(text(w, Ctl::Text3), "Current Date =  15 / 03 / 26    Current Time =  07 : 05 : 33");
}

TEST(Pty, ReopeningStartsAfreshAndALostDeviceIsReported)
{
    Simulator sim({"--rate-code", "1", "--channels", "1"});
    ASSERT_FALSE(sim.device().empty());
    QtSerialPort port(PortTable({sim.device()}));
    Form1 w(kWideLayout, port);
    w.show();
    // Channel 1 only, as the simulator sends.
    for (Ctl id : {Ctl::Check5, Ctl::Check6})
        qobject_cast<QAbstractButton*>(w.control(id))->click();
    chooseItem(combo(w), 0);
    ASSERT_TRUE(waitFor([&] { return w.state().blockCount >= 1; }));
    EXPECT_EQ(text(w, Ctl::Text2), "5");

    // The same port chosen again: closed, opened, and read from the first header on.
    const int before = w.state().blockCount;
    chooseItem(combo(w), 0);
    ASSERT_TRUE(waitFor([&] { return w.state().blockCount >= before + 2; }));
    EXPECT_EQ(w.state().portOpen, 1);

    sim.stop();
    QMessageBox* message = nullptr;
    ASSERT_TRUE(waitFor([&] {
        message = w.findChild<QMessageBox*>("portMessage");
        return message && message->isVisible();
    }));
    EXPECT_TRUE(message->text().contains("was lost")) << message->text().toStdString();
    EXPECT_TRUE(message->text().contains(QString::fromStdString(sim.device())));
    EXPECT_EQ(w.state().portOpen, 0);
    EXPECT_FALSE(port.isOpen());
}

// A USB adapter pulled and plugged in again: the same path goes and comes
// back (here a link to the simulator's pty, made anew by a second simulator).
TEST(Pty, ALostDeviceThatComesBackIsReadAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyKalvex"));
    const QStringList args{"--rate-code", "1", "--fast", "--link", link};
    auto sim = std::make_unique<Simulator>(args);
    ASSERT_FALSE(sim->device().empty());
    QtSerialPort port(PortTable({link.toStdString()}));
    Form1 w(kSpectrumLayout, port);
    w.show();
    chooseItem(combo(w), 0);
    ASSERT_TRUE(waitFor([&] { return w.state().blockCount >= 3; }));

    sim.reset();  // pulled out: the link is left dangling
    QMessageBox* message = nullptr;
    ASSERT_TRUE(waitFor([&] {
        message = w.findChild<QMessageBox*>("portMessage");
        return message && message->isVisible() && message->text().contains("was lost");
    }));
    EXPECT_TRUE(w.readLoop().waitingForDevice());
    const int before = w.state().blockCount;

    sim = std::make_unique<Simulator>(args);  // plugged in again
    ASSERT_FALSE(sim->device().empty());
    ASSERT_TRUE(waitFor([&] { return message->text().contains("is back"); }))
        << message->text().toStdString();
    EXPECT_TRUE(message->text().contains(link)) << message->text().toStdString();
    ASSERT_TRUE(waitFor([&] { return w.state().blockCount >= before + 3; }));
    EXPECT_EQ(w.state().portOpen, 1);
    EXPECT_FALSE(w.readLoop().waitingForDevice());
}

// Channel 1 steady at 0x414448 spells "HDA" in every instant of the blocks
// that the sync search runs through with channel 1 off.
TEST(Pty, SyncCharactersInSampleDataAreNoFrameStarts)
{
    Simulator sim({"--rate-code", "1", "--signal", "1=const:4277320", "--signal", "2=const:258",
                   "--signal", "3=const:8323844", "--time", "07:05:30", "--fast", "--frames", "8"});
    ASSERT_FALSE(sim.device().empty());
    QtSerialPort port(PortTable({sim.device()}));
    Form1 w(kSpectrumLayout, port);
    w.show();
    qobject_cast<QAbstractButton*>(w.control(Ctl::Check4))->click();
    chooseItem(combo(w), 0);
    ASSERT_TRUE(waitFor([&] { return text(w, Ctl::Text4) == "7"; }))
        << text(w, Ctl::Text4).toStdString();
    EXPECT_EQ(text(w, Ctl::Text3), "Current Date =  15 / 12 / 26    Current Time =  07 : 05 : 37");
}

}  // namespace
}  // namespace kalvex
