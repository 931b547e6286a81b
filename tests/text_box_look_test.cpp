// The window's text boxes copy their panel from a cached picture; the window
// must look exactly as it does when the style draws every panel itself. Also
// built into the doubled-screen tests, where the picture has twice the pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QStyleFactory>
#include <cctype>
#include <functional>

#include "app/form1.h"
#include "app/panel_cache_style.h"
#include "fakes/fakes.h"
#include "qt_helpers.h"

namespace kalvex {
namespace {

constexpr Ctl kBoxes[] = {Ctl::Text1, Ctl::Text2, Ctl::Text3, Ctl::Text4};

QLineEdit* box(const Form1& w, Ctl id)
{
    return qobject_cast<QLineEdit*>(w.control(id));
}

void settle()
{
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The window as painted now, and as painted with the application's own style
// on every text box; the cached style is put back afterwards.
std::pair<QImage, QImage> cachedAndDirect(Form1& w)
{
    settle();
    QImage cached = w.grab().toImage();
    std::vector<QStyle*> styles;
    for (Ctl id : kBoxes) {
        styles.push_back(box(w, id)->style());
        box(w, id)->setStyle(QApplication::style());
    }
    settle();
    QImage direct = w.grab().toImage();
    for (std::size_t i = 0; i < std::size(kBoxes); ++i) box(w, kBoxes[i])->setStyle(styles[i]);
    settle();
    return {cached, direct};
}

struct LookCase {
    const char* name;
    std::function<void(Form1&)> change;
};

const LookCase kCases[] = {
    {"counts", [](Form1& w) { box(w, Ctl::Text1)->setText("11475"); }},
    {"a count of one digit", [](Form1& w) { box(w, Ctl::Text1)->setText("0"); }},
    {"every box filled",
     [](Form1& w) {
         box(w, Ctl::Text1)->setText("9180");
         box(w, Ctl::Text2)->setText("1275");
         box(w, Ctl::Text3)->setText("23:59:59  31/12/2099  and a text longer than its box");
         box(w, Ctl::Text4)->setText("2147483647");
     }},
    {"focused, all selected",
     [](Form1& w) {
         w.activateWindow();
         box(w, Ctl::Text1)->setText("4321");
         box(w, Ctl::Text1)->setFocus(Qt::TabFocusReason);
         box(w, Ctl::Text1)->selectAll();
     }},
    {"disabled", [](Form1& w) { box(w, Ctl::Text2)->setEnabled(false); }},
    // A picture taken in one colour must not be shown after the colour changes.
    {"background changed after a first paint",
     [](Form1& w) {
         QLineEdit* line = box(w, Ctl::Text1);
         line->setText("77");
         settle();
         QPalette palette = line->palette();
         palette.setColor(QPalette::Window, QColor(0x30, 0x60, 0x90));
         palette.setColor(QPalette::Base, QColor(0xff, 0xee, 0xcc));
         line->setPalette(palette);
     }},
};

void PrintTo(const LookCase& c, std::ostream* os)
{
    *os << c.name;
}

class TextBoxLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(TextBoxLook, IsTheStylesOwn)
{
    for (const WindowLayout* layout : {&kSpectrumLayout, &kMiniLayout, &kWideLayout}) {
        testing::FakePort port;
        Form1 w(*layout, port);
        w.show();
        // Timer1's first tick, which would otherwise write Text1 between the two pictures.
        ASSERT_TRUE(testing::waitFor([&] { return box(w, Ctl::Text1)->text() == "0"; }));
        GetParam().change(w);
        const auto [cached, direct] = cachedAndDirect(w);
        ASSERT_FALSE(cached.isNull());
        EXPECT_EQ(cached.devicePixelRatio(), qApp->devicePixelRatio());
        EXPECT_TRUE(cached == direct) << layout->program;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TextBoxLook, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// Counts the panels the style underneath is asked to draw.
class CountingStyle final : public QProxyStyle {
public:
    CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_PanelLineEdit) ++panels;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
    mutable int panels = 0;
};

TEST(TextBoxPanel, IsDrawnOnceForManyNumbersAndAgainForANewLook)
{
    auto* counting = new CountingStyle;
    PanelCacheStyle style(counting);
    QWidget window;
    window.resize(200, 60);
    QLineEdit line(&window);
    line.setReadOnly(true);
    line.setBackgroundRole(QPalette::Window);
    line.setAutoFillBackground(true);
    line.setGeometry(10, 10, 57, 25);
    line.setStyle(&style);
    window.show();
    settle();
    const int first = counting->panels;
    for (int k = 0; k < 10; ++k) {
        line.setText(QString::number(k * 457));
        line.repaint();
    }
    EXPECT_EQ(counting->panels, first);

    // Taken again for a size or colour not seen before, and once only.
    line.resize(60, 25);
    line.repaint();
    QPalette palette = line.palette();
    palette.setColor(QPalette::Window, Qt::darkCyan);
    line.setPalette(palette);
    line.repaint();
    line.repaint();
    EXPECT_EQ(counting->panels, first + 2);
    line.setStyle(QApplication::style());
}

}  // namespace
}  // namespace kalvex
