// kalvex_icons DIR SIZE...: the monitors' icon, drawn by the logo's own code,
// as DIR/hicolor/SIZExSIZE/apps/kalvex.png for each SIZE, and the drum's as
// kalvex-drum.png beside it. Runs at build time, so it needs no display.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>

#include "app/logo.h"

namespace {

// The logo fills the square's width; the strips above and below stay clear.
// Below 48 pixels only its screen is drawn, with bolder traces.
QImage icon(int size)
{
    const bool small = size < 48;
    const QRectF source = small ? kalvex::kLogoScreen.adjusted(-4, -4, 4, 4)
                                : QRectF(0, 0, kalvex::kLogoWidth, kalvex::kLogoHeight);
    const double scale = size / source.width();

    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.translate(0, (size - source.height() * scale) / 2);
    painter.scale(scale, scale);
    painter.translate(-source.topLeft());
    painter.setClipRect(source);
    kalvex::LogoDetail detail;
    if (small) {
        detail.name = false;
        detail.traceWidth = 1.6 / scale;  // in the logo's units: 1.6 pixels in the icon
    }
    kalvex::drawLogo(painter, detail);
    painter.end();
    return image;
}

// The drum's: a paper sheet of rows in the drum's four colours, quiet but for
// one row with a quake, so that it tells itself from the monitors' dark screen
// in a menu. Below 48 pixels fewer rows, drawn bolder.
QImage drumIcon(int size)
{
    const bool small = size < 48;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    const QRectF sheet(3, 3, 58, 58);
    p.setPen(QPen(QColor(0x50, 0x60, 0x78), 2));
    p.setBrush(QColor(0xfa, 0xf8, 0xf0));
    p.drawRoundedRect(sheet, 5, 5);

    const QColor colours[] = {{0, 0, 0}, {200, 0, 0}, {0, 0, 200}, {0, 128, 0}};
    const int rows = small ? 4 : 7;
    const int quake = rows / 2;
    const double band = (sheet.height() - 10) / rows;
    const double pixels = small ? 1.5 : std::max(1.5, size / 48.0);
    const double width = pixels * 64.0 / size;  // in the sheet's 64 units
    for (int r = 0; r < rows; ++r) {
        QPainterPath path;
        const double mid = sheet.top() + 5 + band * (r + 0.5);
        const int steps = 120;
        for (int i = 0; i <= steps; ++i) {
            const double u = double(i) / steps;
            // Noise as a sum of sines (the same icon every build), the quake's
            // onset a third of the way along, decaying.
            double y = 0.10 * std::sin(97 * u + r) + 0.07 * std::sin(223 * u + 2 * r);
            if (r == quake && u > 0.33) y += 2.4 * std::exp(-(u - 0.33) * 7) * std::sin(180 * u);
            const QPointF point(sheet.left() + 5 + u * (sheet.width() - 10), mid - y * band / 2);
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        p.setPen(QPen(colours[r % 4], width));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "Usage: kalvex_icons DIR SIZE...\n");
        return 2;
    }
    const QString top = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "kalvex_icons: not a size: %s\n", argv[i]);
            return 2;
        }
        const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(top).arg(size);
        if (!QDir().mkpath(dir) || !icon(size).save(dir + QStringLiteral("/kalvex.png")) ||
            !drumIcon(size).save(dir + QStringLiteral("/kalvex-drum.png"))) {
            std::fprintf(stderr, "kalvex_icons: cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
