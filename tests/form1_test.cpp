// The main window with real widgets, offscreen, over an in-memory port or a
// real serial port that cannot be opened.
#include "app/form1.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "fakes/fakes.h"
#include "platform/qt_serial_port.h"
#include "qt_helpers.h"

namespace kalvex {
namespace {

using testing::chooseItem;
using testing::FakePort;
using testing::frame;
using testing::pattern;
using testing::waitFor;

// Looks up a control by its Ctl id and casts it to T. A missing control or one of another widget
// type records a failure that names the id as an integer, and the null pointer is still returned
// to the caller.
template <class T>
T* get(const Form1& w, Ctl id)
{
    auto* widget = qobject_cast<T*>(w.control(id));
    EXPECT_NE(widget, nullptr) << static_cast<int>(id);
    return widget;
}
// Typed shorthands over get. Each one fails the test through get when the control is absent or has
// another widget type.
QCheckBox* box(const Form1& w, Ctl id)
{
    return get<QCheckBox>(w, id);
}
QPushButton* button(const Form1& w, Ctl id)
{
    return get<QPushButton>(w, id);
}
// Reads the text of a line-edit control. It dereferences get's result, so a missing field ends the
// test there.
QString text(const Form1& w, Ctl id)
{
    return get<QLineEdit>(w, id)->text();
}
QComboBox* combo(const Form1& w)
{
    // The port list is always the control with id Combo1.
    return get<QComboBox>(w, Ctl::Combo1);
}

// Each test of the EveryProgram suite runs once against each of these three layouts. The instance
// name comes from the layout's program field.
const WindowLayout* const kLayouts[] = {&kSpectrumLayout, &kMiniLayout, &kWideLayout};

class EveryProgram : public ::testing::TestWithParam<const WindowLayout*> {};
INSTANTIATE_TEST_SUITE_P(Form1, EveryProgram, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param->program); });

TEST_P(EveryProgram, StartsWithTheDefaults)
{
    FakePort port;
    Form1 w(*GetParam(), port);
    const MonitorState& s = w.state();
    // Only a freshly built window is checked here, before any port choice. The fake port's
    // operation log is checked at the end to show that building the window touches no port.
    EXPECT_EQ(s.blockCount, 0);
    EXPECT_EQ(s.portOpen, 0);
    EXPECT_EQ(s.stripCount, -1);
    EXPECT_EQ(s.rangeDivisor, 10);
    EXPECT_EQ(s.removeDc, 1);
    EXPECT_EQ(s.timeWindow, 999);
    EXPECT_EQ(s.countsPerVolt, 83886);
    EXPECT_EQ(s.ch1On, 1);
    EXPECT_EQ(s.ch2On, 1);
    EXPECT_EQ(s.ch3On, 1);

    // Until a port is open, only Command1 (EXIT) can be used. Reading and the two zoom buttons
    // wait for the first frame.
    EXPECT_FALSE(button(w, Ctl::cmdReadBlock)->isEnabled());
    EXPECT_FALSE(button(w, Ctl::Command2)->isEnabled());
    EXPECT_FALSE(button(w, Ctl::Command3)->isEnabled());
    EXPECT_TRUE(button(w, Ctl::Command1)->isEnabled());
    for (Ctl id : {Ctl::Check1, Ctl::Check2, Ctl::Check4, Ctl::Check5, Ctl::Check6, Ctl::Check8})
        EXPECT_TRUE(box(w, id)->isChecked()) << static_cast<int>(id);
    // Check7 and Check9 start unticked while Check8 is ticked. The three are exclusive range
    // boxes, as CheckBoxesSetTheirFields shows.
    EXPECT_FALSE(box(w, Ctl::Check7)->isChecked());
    EXPECT_FALSE(box(w, Ctl::Check9)->isChecked());
    EXPECT_TRUE(get<QGroupBox>(w, Ctl::Frame3)->isEnabled());
    EXPECT_TRUE(w.windowIcon().isNull());

    EXPECT_EQ(w.windowTitle(), "Kalvex - www.kalvex.example");
    // The layout gives its client size in units fifteen times finer than pixels. For example, a
    // clientWidth of 9000 gives a central widget 600 pixels wide.
    EXPECT_EQ(w.centralWidget()->width(), GetParam()->clientWidth / 15);
    EXPECT_EQ(w.centralWidget()->height(), GetParam()->clientHeight / 15);
    EXPECT_EQ(combo(w)->currentText(), "CommPort");
    // There are fifteen items, named 1 to 15. The tooltip of item 0 carries the device path taken
    // from the fake port's table.
    ASSERT_EQ(combo(w)->count(), 15);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(combo(w)->itemText(i), QString::number(i + 1));
    EXPECT_EQ(combo(w)->itemData(0, Qt::ToolTipRole).toString(), "/dev/fake1");
    EXPECT_TRUE(port.ops.empty());
}

TEST_P(EveryProgram, FocusMovesInTheWindowsOrder)
{
    FakePort port;
    Form1 w(*GetParam(), port);
    QStringList expected{"CW1",      "Command1", "CW2",      "CW3",    "cmdReadBlock", "Text4",
                         "Text3",    "Command2", "Command3", "Check1", "Combo1",       "Check2",
                         "Command4", "Command5", "Text2",    "Text1",  "Check4",       "Check5",
                         "Check6",   "Check7",   "Check8",   "Check9"};
    // CW4 to CW6 exist only in some layouts, so they join the expected order only when this window
    // has them, after Check9.
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6})
        if (w.control(id)) expected.append(w.control(id)->objectName());

    // Tab passes over disabled buttons; enable them to see the whole order.
    for (Ctl id : {Ctl::cmdReadBlock, Ctl::Command2, Ctl::Command3})
        button(w, id)->setEnabled(true);
    // The window must be shown and active for focus changes and Tab key events to be delivered.
    w.show();
    QApplication::setActiveWindow(&w);
    w.control(Ctl::CW1)->setFocus(Qt::TabFocusReason);
    QStringList seen;
    // The loop presses Tab once per expected entry and records the focus holder before each press.
    // A shorter cycle wraps back to CW1 and shows up as a mismatch.
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QWidget* focus = QApplication::focusWidget();
        // The list's text field has the focus on the list's behalf.
        while (focus && focus->objectName().isEmpty()) focus = focus->parentWidget();
        seen.append(focus ? focus->objectName() : QStringLiteral("(none)"));
        // The Tab goes to the widget that really has focus, which may be the combo's inner line
        // edit rather than the named ancestor recorded above.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // Both lists are joined into single strings so that a failure prints the whole order on both
    // sides.
    EXPECT_EQ(seen.join(' ').toStdString(), expected.join(' ').toStdString());
}

TEST(Form1, CaptionsThatDifferBetweenPrograms)
{
    struct Case {
        Ctl id;
        const char *spectrum, *mini, *wide;
    };
    const Case cases[] = {
        {Ctl::Label3, "Number of Blocks", "Blocks", "Blocks"},
        {Ctl::Label4, "Received Bytes", "Bytes", "Received Bytes"},
        {Ctl::Label1, "Sampling Rate", "SPS", "Sampling Rate"},
        {Ctl::Label2, "baud=115200", "baud=115200", "COMPort@115200"},
        {Ctl::Command2, "ZoomOUT", "-Zoom", "ZoomOUT"},
        {Ctl::Command3, "ZoomIN", "+Zoom", "ZoomIN"},
        {Ctl::Command4, "--Time", "-Time", "--Time"},
        {Ctl::Command5, "++Time", "+Time", "++Time"},
        {Ctl::Check1, "AUTOSCALE", "AUTO", "AUTOSCALE"},
        {Ctl::Check2, "REMOVE DC", "DC", "REMOVE DC"},
        {Ctl::Frame1, "Receiver", "Receiver", "Receiver"},
        {Ctl::cmdReadBlock, "READ DATA", "READ DATA", "READ DATA"},
        {Ctl::Title, "Kalvex", "Kalvex", "Kalvex"},
    };
    // All three windows share one fake port. None of them opens it, because no port is chosen.
    FakePort port;
    Form1 spectrum(kSpectrumLayout, port);
    Form1 mini(kMiniLayout, port);
    Form1 wide(kWideLayout, port);
    // Covers labels, all buttons (check boxes included, through QAbstractButton) and group-box
    // titles. Any other widget gives an empty string, which fails against every listed caption.
    const auto caption = [](const Form1& w, Ctl id) -> QString {
        QWidget* c = w.control(id);
        if (auto* l = qobject_cast<QLabel*>(c)) return l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(c)) return b->text();
        if (auto* g = qobject_cast<QGroupBox*>(c)) return g->title();
        return {};
    };
    for (const Case& c : cases) {
        EXPECT_EQ(caption(spectrum, c.id), c.spectrum);
        EXPECT_EQ(caption(mini, c.id), c.mini);
        EXPECT_EQ(caption(wide, c.id), c.wide);
    }
    // The Title control is the same Ctl id in every layout, but it maps to a widget with a
    // different object name.
    EXPECT_EQ(spectrum.control(Ctl::Title)->objectName(), "Label12");
    EXPECT_EQ(mini.control(Ctl::Title)->objectName(), "Label11");
    EXPECT_EQ(wide.control(Ctl::Title)->objectName(), "Label11");

    // Which graphs each program carries.
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6}) EXPECT_NE(spectrum.graph(id), nullptr);
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6}) EXPECT_EQ(mini.graph(id), nullptr);
    EXPECT_EQ(wide.graph(Ctl::CW4), nullptr);
    EXPECT_NE(wide.graph(Ctl::CW6), nullptr);
}

TEST(Form1, OnlyAnItemChosenFromTheListOpensAPort)
{
    FakePort port;
    Form1 w(kSpectrumLayout, port);
    w.show();
    // Typing "1", Return, Enter and one wheel notch down (angle delta -120) in the combo must not
    // open a port. Only a choice from the list does.
    QLineEdit* field = combo(w)->lineEdit();
    field->selectAll();
    QTest::keyClicks(field, "1");
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Enter);
    QWheelEvent wheel({5, 5}, combo(w)->mapToGlobal(QPoint(5, 5)), {}, {0, -120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo(w), &wheel);
    // Lets any queued reaction to those events run before the port log is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(port.ops.empty());
    EXPECT_EQ(w.state().portOpen, 0);

    // Item 1 is the second entry, so the fake port logs the one-based number "port 2". Opening
    // also writes ">" to the port.
    chooseItem(combo(w), 1);
    ASSERT_TRUE(waitFor([&] { return w.state().portOpen == 1; }));
    EXPECT_EQ(port.ops.front(), "port 2");
    EXPECT_EQ(port.written, ">");
    // While a port is open, Frame3 and Check4 are disabled.
    EXPECT_FALSE(get<QGroupBox>(w, Ctl::Frame3)->isEnabled());
    EXPECT_FALSE(box(w, Ctl::Check4)->isEnabled());
}

TEST(Form1, PortThatWillNotOpenIsReportedAndTheWindowStaysUsable)
{
    // A real serial port over a one-entry table whose path does not exist, so opening fails with
    // the system's error text.
    QtSerialPort port(PortTable({"/nonexistent/kalvex-tty"}));
    Form1 w(kSpectrumLayout, port);
    w.show();
    // Item 0 is reported as "Port 1", followed by its path in parentheses.
    chooseItem(combo(w), 0);
    QMessageBox* message = nullptr;
    ASSERT_TRUE(waitFor([&] {
        // The message box is found by its object name. The wait ends only once it is visible.
        message = w.findChild<QMessageBox*>("portMessage");
        return message && message->isVisible();
    }));
    EXPECT_TRUE(message->text().contains("Port 1 (/nonexistent/kalvex-tty)"))
        << message->text().toStdString();
    EXPECT_TRUE(message->text().contains("No such file or directory"))
        << message->text().toStdString();
    // The message is not modal, so the window keeps taking input; clicking Check5 later confirms
    // this.
    EXPECT_FALSE(message->isModal());
    // After the failure the window returns to its closed-port state: the port frame is usable
    // again and READ DATA stays disabled.
    EXPECT_EQ(w.state().portOpen, 0);
    EXPECT_TRUE(get<QGroupBox>(w, Ctl::Frame3)->isEnabled());
    EXPECT_FALSE(button(w, Ctl::cmdReadBlock)->isEnabled());

    // Another choice, with no device behind it, reuses the one message.
    chooseItem(combo(w), 4);
    // The reused box's text is rewritten for item 4, so it starts with "Port 5 ".
    ASSERT_TRUE(waitFor([&] { return message->text().startsWith("Port 5 "); }));
    // Exactly one QMessageBox child exists after two failures.
    EXPECT_EQ(w.findChildren<QMessageBox*>().size(), 1);
    box(w, Ctl::Check5)->click();
    EXPECT_EQ(w.state().ch2On, 0);
}

TEST(Form1, FirstHeaderTurnsTheButtonsAndFramesShowInTheTexts)
{
    FakePort port;
    Form1 w(kMiniLayout, port);
    w.show();
    chooseItem(combo(w), 0);
    ASSERT_TRUE(waitFor([&] { return w.state().portOpen == 1; }));
    // The second to fourth arguments of frame are the hours, minutes and seconds that Text3
    // displays. Rate code 0 turns DC removal off and sets the rate text to "1".
    port.feed(frame(0, 7, 5, 30, pattern(9, 1)));  // rate code 0: rate 1, DC removal off
    // The first header alone enables READ DATA.
    ASSERT_TRUE(waitFor([&] { return button(w, Ctl::cmdReadBlock)->isEnabled(); }));
    EXPECT_EQ(text(w, Ctl::Text2), "1");
    EXPECT_FALSE(box(w, Ctl::Check2)->isChecked());
    EXPECT_EQ(w.state().removeDc, 0);
    EXPECT_TRUE(button(w, Ctl::cmdReadBlock)->styleSheet().contains("#00c000"));
    EXPECT_TRUE(button(w, Ctl::Command1)->styleSheet().contains("#ff0000"));

    // The first frame only configures the window. This second frame is the first one counted in
    // Text4.
    port.feed(frame(0, 7, 5, 31, pattern(9, 2)));
    ASSERT_TRUE(waitFor([&] { return text(w, Ctl::Text4) == "1"; }));
    EXPECT_EQ(text(w, Ctl::Text3), "Current Date =  15 / 03 / 15    Current Time =  07 : 05 : 31");

    // The About window opens beside the running loop.
    w.findChild<QAction*>("Help_about")->trigger();
    QWidget* about = w.findChild<QWidget*>("About");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_FALSE(about->isModal());
    port.feed(frame(0, 7, 5, 32, pattern(9, 3)));
    EXPECT_TRUE(waitFor([&] { return text(w, Ctl::Text4) == "2"; }));

    // READ DATA sends the request again.
    button(w, Ctl::cmdReadBlock)->click();
    // The port's write log accumulates across the run. The click brings it to three request
    // characters.
    EXPECT_EQ(port.written, ">>>");
}

TEST(Form1, CheckBoxesSetTheirFields)
{
    FakePort port;
    Form1 w(kSpectrumLayout, port);
    w.show();
    // Clicking the ticked range box unticks it but leaves the divisor unchanged. Check7 gives 5,
    // Check8 gives 10 and Check9 gives 100.
    box(w, Ctl::Check8)->click();  // the ticked "20V p-p": unticked, divisor kept
    EXPECT_FALSE(box(w, Ctl::Check8)->isChecked());
    EXPECT_EQ(w.state().rangeDivisor, 10);
    box(w, Ctl::Check7)->click();
    EXPECT_EQ(w.state().rangeDivisor, 5);
    // Ticking one range box unticks whichever other box was ticked.
    box(w, Ctl::Check9)->click();  // "2V p-p" while "40V p-p" is ticked
    EXPECT_FALSE(box(w, Ctl::Check7)->isChecked());
    EXPECT_TRUE(box(w, Ctl::Check9)->isChecked());
    EXPECT_EQ(w.state().rangeDivisor, 100);

    // Each click of Check2 toggles removeDc, from the default 1 to 0 and back.
    box(w, Ctl::Check2)->click();
    EXPECT_EQ(w.state().removeDc, 0);
    box(w, Ctl::Check2)->click();
    EXPECT_EQ(w.state().removeDc, 1);
    // Check6 drives ch3On, just as Check5 drives ch2On in the port test.
    box(w, Ctl::Check6)->click();
    EXPECT_EQ(w.state().ch3On, 0);
}

// EXIT, File > Exit and closing the window each end the event loop while the
// read loop waits for bytes.
TEST(Form1, EveryWayOutEndsTheProgramWhileReading)
{
    // The three exits tried in turn: the EXIT button, the File > Exit menu action and closing the
    // window.
    const std::function<void(Form1&)> ways[] = {
        [](Form1& w) { button(w, Ctl::Command1)->click(); },
        [](Form1& w) { w.findChild<QAction*>("File_exit")->trigger(); },
        [](Form1& w) { w.close(); },
    };
    for (const auto& leave : ways) {
        FakePort port;
        Form1 w(kSpectrumLayout, port);
        w.show();
        // The port is chosen on the read loop directly, not through the combo.
        w.readLoop().choosePort(1);
        // Only a header is fed, with no block bytes, so the loop stays in the Reading phase
        // waiting for them.
        port.feed(frame(20, 0, 0, 0));
        ASSERT_TRUE(waitFor([&] { return w.readLoop().phase() == ReadLoop::Phase::Reading; }));
        // The exit is posted with a zero-delay timer, so it runs from inside the event loop
        // started below.
        QTimer::singleShot(0, &w, [&] { leave(w); });
        // If nothing ends the loop within 20 seconds, the watchdog exits with code 1, so a hang
        // fails the test instead of blocking it.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(20000);
        // A return of 0 means the window ended the event loop itself. The port must then be
        // closed.
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(port.isOpen());
    }
}

}  // namespace
}  // namespace kalvex
