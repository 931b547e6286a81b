/*
 * Draws the program's logo with QPainter: a dark backdrop, a rounded screen split by five grid
 * lines, three sine traces (one in each third of the screen) and, when asked, the name across the
 * top. drawLogo paints in fixed logo coordinates. renderLogo sizes an image for a device pixel
 * ratio and has drawLogo fill it. makeLogo turns that image, at logoRatio's ratio, into a pixmap.
 */
#include "app/logo.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace kalvex {

void drawLogo(QPainter& p, LogoDetail detail)
{
    // Saved here and restored at the end, so the caller's pen, brush, font and render hints come
    // back unchanged.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(QRectF(0, 0, kLogoWidth, kLogoHeight), QColor(0x10, 0x1c, 0x30));

    const QRectF screen = kLogoScreen;
    p.setPen(QPen(QColor(0x50, 0x60, 0x78), 2));
    p.setBrush(QColor(0x06, 0x0c, 0x14));
    p.drawRoundedRect(screen, 6, 6);

    p.setPen(QPen(QColor(0x1e, 0x2c, 0x3c), 1));
    // i runs from 1 to 5, giving five lines that split the screen into six columns: 151 / 6 ≈ 25.2
    // pixels apart. They are inset 3 pixels so they stop inside the rounded border.
    for (int i = 1; i < 6; ++i) {
        const double x = screen.left() + i * screen.width() / 6;
        p.drawLine(QPointF(x, screen.top() + 3), QPointF(x, screen.bottom() - 3));
    }

    struct Trace {
        QColor colour;
        double cycles, amplitude, phase;
    };
    const Trace traces[] = {{QColor(0x00, 0xff, 0x00), 2.0, 0.8, 0.0},
                            {QColor(0xff, 0xff, 0x00), 3.0, 0.6, 1.0},
                            {QColor(0xff, 0x30, 0x30), 5.0, 0.4, 2.0}};
    // The screen is 100 high, so each band is about 33.3 and trace t is centred at band × (t +
    // 0.5). Amplitude is a share of half a band: 0.8 swings about 13.3 pixels either side.
    const double band = screen.height() / 3;
    for (int t = 0; t < 3; ++t) {
        QPainterPath path;
        const double mid = screen.top() + band * (t + 0.5);
        // 141 points from u = 0 to 1, inset 6 pixels from each side of the screen.
        for (int i = 0; i <= 140; ++i) {
            const double u = i / 140.0;
            const double y = mid - traces[t].amplitude * band / 2 *
                                       std::sin(2 * M_PI * traces[t].cycles * u + traces[t].phase);
            const QPointF point(screen.left() + 6 + u * (screen.width() - 12), y);
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        p.setPen(QPen(traces[t].colour, detail.traceWidth));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }

    if (detail.name) {
        QFont font(QStringLiteral("Arial"));
        font.setPixelSize(30);
        font.setBold(true);
        p.setFont(font);
        p.setPen(QColor(0xe8, 0xf0, 0xff));
        p.drawText(QRectF(0, 4, kLogoWidth, 38), Qt::AlignCenter, QStringLiteral("KALVEX"));
    }
    p.restore();
}

qreal logoRatio()
{
    // qGuiApp is null before an application exists, so the ratio falls back to 1.
    return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

QImage renderLogo(qreal ratio)
{
    // The pixel size is the logical size times the ratio, rounded: at 1.5, 171 × 154 becomes 257 ×
    // 231. The ratio set on the image lets drawLogo's fixed numbers fill it. The first fillRect
    // covers every pixel, so a format without alpha loses nothing.
    QImage image(qRound(kLogoWidth * ratio), qRound(kLogoHeight * ratio), QImage::Format_RGB888);
    image.setDevicePixelRatio(ratio);
    QPainter painter(&image);
    drawLogo(painter);
    painter.end();
    return image;
}

QPixmap makeLogo()
{
    return QPixmap::fromImage(renderLogo(logoRatio()));
}

}  // namespace kalvex
