#pragma once

// The drum drawn with QPainter, the same for the window and a snapshot:
// per pixel column the minimum and maximum of its samples, gaps and the
// digitizer's saturation in colours of their own, nothing right of the end.
#include <QColor>
#include <QPainter>
#include <QRect>
#include <QString>

#include "drum/envelope.h"
#include "drum/layout.h"

namespace kalvex::drum {

struct DrawOptions {
    double unitsPerRow = 1;  // a deviation of this many counts spans a row height
    double clipRows = 1;     // a trace stops this many row heights from its centre, marked
    int localOffset = 0;     // seconds; 0: UTC labels only
    QString title;
};

struct Palette {
    static QColor row(int row);
    static QColor gap() { return {255, 160, 64}; }
    static QColor saturated() { return {255, 0, 255}; }
    static QColor clipped() { return {0, 170, 170}; }
    static QColor background() { return Qt::white; }
};

// Where things go inside `area`: the labels' margin, the title, the rows.
struct DrumGeometry {
    QRect area;
    int labelWidth = 0, titleHeight = 0;
    int count = 1;
    DrumGeometry(QRect area, int rowCount, bool localLabels);
    int traceLeft() const { return area.left() + labelWidth; }
    int columns() const { return std::max(1, area.right() - 4 - traceLeft() + 1); }
    double rowHeight() const { return double(area.bottom() + 1 - top()) / count; }
    int top() const { return area.top() + titleHeight; }
    double centre(int row) const { return top() + (row + 0.5) * rowHeight(); }
    // The row under a point; -1 outside the rows.
    int rowAt(QPoint p) const;
    // What one row's trace may cover, its clipped peaks included.
    QRect rowReach(int row, double clipRows) const;
};

// Seconds a column may lag the end before its emptiness counts as a gap.
inline constexpr std::int64_t kLiveSlack = 10 * kMicros;

// The rows that reach into `dirty` (all when null) over a cleared background.
void paintDrum(QPainter& p, const DrumGeometry& g, const Envelope& env, const Rows& rows,
               const DrawOptions& o, QRect dirty = {});
void paintRow(QPainter& p, const DrumGeometry& g, const Envelope& env, const Rows& rows,
              const DrawOptions& o, int row);

}  // namespace kalvex::drum
