#pragma once

#include <QImage>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace kalvex {

inline constexpr int kLogoWidth = 171;
inline constexpr int kLogoHeight = 154;
// The dark screen with the traces, below the name.
inline constexpr QRectF kLogoScreen{10, 44, kLogoWidth - 20, kLogoHeight - 54};

// How much the logo shows: small icons leave the name out, which no one
// could read, and draw the traces bolder so that they still show.
struct LogoDetail {
    bool name = true;
    double traceWidth = 2;
};

// The logo, drawn in code: three traces on a dark screen under the name.
// Paints the kLogoWidth x kLogoHeight picture at the painter's origin, in
// its coordinates, so a scaled painter draws it sharp at any size.
void drawLogo(QPainter& painter, LogoDetail detail = {});

// The logo at the highest device pixel ratio of the screens, so that it
// stays sharp on a HiDPI screen.
QPixmap makeLogo();

// The logo as an image at `ratio`; unlike a pixmap it may be drawn on any
// thread (the window draws it while it builds its controls).
QImage renderLogo(qreal ratio);

// The highest device pixel ratio of the screens; 1 without an application.
qreal logoRatio();

}  // namespace kalvex
