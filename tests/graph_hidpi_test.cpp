// The graph on a doubled screen: this binary runs with QT_SCALE_FACTOR=2.
// Its lines keep their weight of one device-independent pixel, which
// QCustomPlot's default hairlines halve.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QWidget>
#include <vector>

#include "platform/qcp_graph.h"

namespace kalvex {
namespace {

// The rows of `column` that hold `colour`, counted in device pixels.
int rowsOf(const QImage& image, int column, QColor colour)
{
    int rows = 0;
    for (int y = 0; y < image.height(); ++y)
        if (image.pixelColor(column, y) == colour) ++rows;
    return rows;
}

TEST(GraphOnADoubledScreen, TheTraceIsOnePixelWideInTheWindowsUnits)
{
    ASSERT_EQ(qGuiApp->devicePixelRatio(), 2.0) << "run with QT_SCALE_FACTOR=2";
    QWidget window;
    window.resize(400, 200);
    GraphLook look;
    look.trace = QColor(0x00, 0xff, 0x00);
    QcpGraph graph(&window, look);
    graph.widget()->setGeometry(0, 0, 400, 200);
    window.show();

    // A flat trace across the middle of the plot.
    graph.setValueMinimum(0);
    graph.setValueMaximum(10);
    graph.plot(std::vector<double>(100, 5.0));
    graph.widget()->replot(QCustomPlot::rpImmediateRefresh);
    const QImage image = graph.widget()->grab().toImage();
    ASSERT_EQ(image.width(), 800);
    EXPECT_EQ(rowsOf(image, image.width() / 2, look.trace), 2);
}

}  // namespace
}  // namespace kalvex
