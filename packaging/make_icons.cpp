// kalvex_icons DIR SIZE...: the application icon, drawn by the logo's own
// code, as DIR/hicolor/SIZExSIZE/apps/kalvex.png for each SIZE. Runs at build
// time, so it needs no display.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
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
        if (!QDir().mkpath(dir) || !icon(size).save(dir + QStringLiteral("/kalvex.png"))) {
            std::fprintf(stderr, "kalvex_icons: cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
