// The signal path and the display controls in the real window, offscreen,
// over an in-memory port: what the graphs show is what the frames carried.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/form1.h"
#include "fakes/fakes.h"
#include "platform/qcp_graph.h"
#include "qt_helpers.h"

namespace kalvex {
namespace {

using testing::chooseItem;
using testing::FakePort;
using testing::frame;
using testing::waitFor;

const WindowLayout* const kLayouts[] = {&kSpectrumLayout, &kMiniLayout, &kWideLayout};

// Channel c at instant i carries the code 0x100000 * c + 0x1000 * i.
std::vector<std::uint8_t> block(int n)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < n; ++i)
        for (int c = 1; c <= 3; ++c) {
            const auto code = static_cast<std::uint32_t>(0x100000 * c + 0x1000 * i);
            for (int b = 0; b < 3; ++b) bytes.push_back(static_cast<std::uint8_t>(code >> (8 * b)));
        }
    return bytes;
}

class Window {
public:
    explicit Window(const WindowLayout& layout) : w(layout, port) { w.show(); }

    QcpGraph* graph(Ctl id) const { return static_cast<QcpGraph*>(w.graph(id)); }
    QPushButton* button(Ctl id) const { return qobject_cast<QPushButton*>(w.control(id)); }
    QCheckBox* box(Ctl id) const { return qobject_cast<QCheckBox*>(w.control(id)); }
    std::vector<double> trace(Ctl id) const
    {
        std::vector<double> values;
        const auto data = graph(id)->trace()->data();
        for (auto it = data->constBegin(); it != data->constEnd(); ++it)
            values.push_back(it->value);
        return values;
    }
    // Port 1 opened, the first header read at rate code 20, and `frames` counted.
    void read(int frames)
    {
        w.readLoop().choosePort(1);
        port.feed(frame(20, 0, 0, 0, block(100)));
        for (int k = 1; k <= frames; ++k) port.feed(frame(20, 0, 0, k, block(100)));
        ASSERT_TRUE(waitFor([&] { return w.state().blockCount == frames; }));
    }

    FakePort port;
    Form1 w;
};

class SignalInEveryProgram : public ::testing::TestWithParam<const WindowLayout*> {};
INSTANTIATE_TEST_SUITE_P(Form1Display, SignalInEveryProgram, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param->program); });

TEST_P(SignalInEveryProgram, FramesScrollOnTheTimeGraphsInVolts)
{
    Window win(*GetParam());
    win.box(Ctl::Check2)->click();  // DC removal off: the values are the codes scaled
    win.read(3);
    for (int c = 1; c <= 3; ++c) {
        const Ctl id = static_cast<Ctl>(static_cast<int>(Ctl::CW1) + c - 1);
        const std::vector<double> shown = win.trace(id);
        ASSERT_EQ(shown.size(), std::size_t{kStripLength});
        for (int i : {0, 57, 99}) {
            const double volts = (0x100000 * c + 0x1000 * i) / 838860.0 - 10.0;
            EXPECT_DOUBLE_EQ(shown[200 + i], volts) << "CW" << c << " instant " << i;
        }
        EXPECT_TRUE(std::isnan(shown[300]));
        EXPECT_EQ(win.graph(id)->timeRange(), QCPRange(299 - 999, 299));
    }
    // Spectrum graphs and the idle graph of the wide window are not the strips'.
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6}) {
        if (win.graph(id)) {
            EXPECT_TRUE(win.trace(id).empty()) << static_cast<int>(id);
        }
    }
}

TEST_P(SignalInEveryProgram, AutoscaleAndZoomActOnTheTimeGraphsOnly)
{
    Window win(*GetParam());
    win.read(1);
    QPushButton* out = win.button(Ctl::Command2);
    QPushButton* in = win.button(Ctl::Command3);
    const Ctl timeGraphs[] = {Ctl::CW1, Ctl::CW2, Ctl::CW3};

    win.box(Ctl::Check1)->click();  // unticked: +-12 and the zoom buttons
    EXPECT_TRUE(out->isEnabled() && in->isEnabled());
    for (Ctl id : timeGraphs) EXPECT_EQ(win.graph(id)->valueRange(), QCPRange(-12, 12));
    for (int i = 0; i < 3; ++i) out->click();
    for (Ctl id : timeGraphs) EXPECT_EQ(win.graph(id)->valueRange(), QCPRange(-48, 48));
    for (int i = 0; i < 8; ++i) in->click();
    for (Ctl id : timeGraphs) EXPECT_EQ(win.graph(id)->valueRange(), QCPRange(-0.1875, 0.1875));

    // Later frames keep the written range.
    win.port.feed(frame(20, 0, 0, 2, block(100)));
    ASSERT_TRUE(waitFor([&] { return win.w.state().blockCount == 2; }));
    EXPECT_EQ(win.graph(Ctl::CW1)->valueRange(), QCPRange(-0.1875, 0.1875));

    win.box(Ctl::Check1)->click();
    win.box(Ctl::Check1)->click();
    for (Ctl id : timeGraphs) EXPECT_EQ(win.graph(id)->valueRange(), QCPRange(-12, 12));
    win.box(Ctl::Check1)->click();  // ticked again: autoscale, zoom disabled
    EXPECT_FALSE(out->isEnabled() || in->isEnabled());
    for (Ctl id : timeGraphs) EXPECT_TRUE(win.graph(id)->valueAutoscale());
    for (Ctl id : {Ctl::CW4, Ctl::CW5, Ctl::CW6})
        if (win.graph(id)) {
            EXPECT_TRUE(win.graph(id)->valueAutoscale());
            EXPECT_EQ(win.graph(id)->valueRange(), QCPRange(0, 10));
        }
}

TEST(Form1Display, TimeButtonsMoveTheWindowForTheNextFrame)
{
    Window win(kSpectrumLayout);
    win.read(1);
    win.button(Ctl::Command4)->click();
    win.button(Ctl::Command4)->click();
    EXPECT_EQ(win.w.state().timeWindow, 799);
    // The axes follow with the next frame, not at the click.
    EXPECT_EQ(win.graph(Ctl::CW1)->timeRange(), QCPRange(99 - 999, 99));
    win.port.feed(frame(20, 0, 0, 2, block(100)));
    ASSERT_TRUE(waitFor([&] { return win.w.state().blockCount == 2; }));
    EXPECT_EQ(win.graph(Ctl::CW2)->timeRange(), QCPRange(199 - 799, 199));
    for (int i = 0; i < 20; ++i) win.button(Ctl::Command5)->click();
    EXPECT_EQ(win.w.state().timeWindow, 1999);
}

// Only arriving bytes, the loop's reads and a port opening or closing move
// the count, so Text1 is refreshed after those and sleeps otherwise.
TEST(Form1Display, BytesWaitingShowSoonAfterTheyMoveAndNoPollRuns)
{
    Window win(kSpectrumLayout);
    const auto text1 = [&] {
        return qobject_cast<QLineEdit*>(win.w.control(Ctl::Text1))->text().toStdString();
    };
    ASSERT_TRUE(waitFor([&] { return text1() == "0"; }));
    win.read(1);
    win.port.feed({'x', 'y', 'z'});
    ASSERT_TRUE(waitFor([&] { return text1() == "3"; }));

    win.port.rx.push_back('w');  // behind the port's back: nothing tells the window
    QTest::qWait(300);
    EXPECT_EQ(text1(), "3");
    win.port.feed({'v'});
    EXPECT_TRUE(waitFor([&] { return text1() == "5"; }));
}

TEST(Form1Display, ArrowKeysOnTheClosedPortListOpenNoPort)
{
    Window win(kSpectrumLayout);
    auto* list = qobject_cast<QComboBox*>(win.w.control(Ctl::Combo1));
    QApplication::setActiveWindow(&win.w);
    list->setFocus();
    QWidget* focus = list->lineEdit();
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_PageUp,
                        Qt::Key_Home, Qt::Key_End})
        QTest::keyClick(focus, key);
    QCoreApplication::processEvents();
    EXPECT_TRUE(win.port.ops.empty());
    EXPECT_EQ(win.w.state().portOpen, 0);

    // Alt+Down still opens the list, and an item chosen there opens its port.
    QTest::keyClick(focus, Qt::Key_Down, Qt::AltModifier);
    EXPECT_TRUE(list->view()->isVisible());
    list->hidePopup();
    chooseItem(list, 2);
    ASSERT_TRUE(waitFor([&] { return win.w.state().portOpen == 1; }));
    EXPECT_EQ(win.port.ops.front(), "port 3");
}

}  // namespace
}  // namespace kalvex
