#include "drum/painter.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>

namespace kalvex::drum {

QColor Palette::row(int row)
{
    static const QColor colours[] = {{0, 0, 0}, {200, 0, 0}, {0, 0, 200}, {0, 128, 0}};
    return colours[((row % 4) + 4) % 4];
}

DrumGeometry::DrumGeometry(QRect a, int rowCount, bool localLabels) : area(a), count(rowCount)
{
    const QFontMetrics fm(QFont{});
    labelWidth = fm.horizontalAdvance(localLabels ? "00:00 (00:00)" : "00:00") + 8;
    titleHeight = fm.height() + 4;
}

int DrumGeometry::rowAt(QPoint p) const
{
    if (p.y() < top() || p.x() < traceLeft()) return -1;
    const int row = static_cast<int>((p.y() - top()) / rowHeight());
    return row < count ? row : -1;
}

void paintRow(QPainter& p, const DrumGeometry& g, const Envelope& env, const Rows& rows,
              const DrawOptions& o, int row)
{
    const double h = g.rowHeight();
    const double yTop = g.top() + row * h;
    p.setPen(Qt::black);
    p.drawText(QRectF(g.area.left(), yTop, g.labelWidth - 4, h), Qt::AlignRight | Qt::AlignVCenter,
               QString::fromStdString(clockText(rows.rowStart(row), o.localOffset)));

    const std::int64_t start = rows.rowStart(row);
    const double mean = rowLevel(env, start, start + rows.rowMicros);
    const double centre = g.centre(row);
    const double limit = o.clipRows * h;
    const double perUnit = h / std::max(o.unitsPerRow, 1e-9);
    const int columns = g.columns();
    const QColor colour = Palette::row(row);
    for (int c = 0; c < columns; ++c) {
        const std::int64_t from = rows.columnStart(row, c, columns);
        const std::int64_t to = rows.columnStart(row, c + 1, columns);
        if (from >= rows.end) break;  // nothing right of the end
        const int x = g.traceLeft() + c;
        const Span s = env.span(from, std::min(to, rows.end));
        if (!s.data) {
            if (from < env.latest() || to <= rows.end - kLiveSlack) {
                p.setPen(Palette::gap());
                p.drawLine(QPointF(x + 0.5, centre - 1), QPointF(x + 0.5, centre + 1));
            }
            continue;
        }
        // Up is positive.
        double y0 = centre - (s.hi - mean) * perUnit;
        double y1 = centre - (s.lo - mean) * perUnit;
        const bool clipTop = y0<centre - limit, clipBottom = y1> centre + limit;
        y0 = std::clamp(y0, centre - limit, centre + limit);
        y1 = std::clamp(y1, centre - limit, centre + limit);
        p.setPen(s.saturated ? Palette::saturated() : colour);
        p.drawLine(QPointF(x + 0.5, y0), QPointF(x + 0.5, std::max(y1, y0 + 1)));
        // The mark caps the clipped end from outside, so the trace's own
        // colour (saturation's among them) stays seen.
        p.setPen(Palette::clipped());
        if (clipTop) p.drawLine(QPointF(x + 0.5, y0 - 3), QPointF(x + 0.5, y0 - 1));
        if (clipBottom) p.drawLine(QPointF(x + 0.5, y1 + 1), QPointF(x + 0.5, y1 + 3));
    }
}

void paintDrum(QPainter& p, const DrumGeometry& g, const Envelope& env, const Rows& rows,
               const DrawOptions& o, QRect dirty)
{
    dirty = dirty.isNull() ? g.area : dirty & g.area;
    p.fillRect(dirty, Palette::background());
    p.setPen(Qt::black);
    p.drawText(QRect(g.area.left() + 4, g.area.top(), g.area.width() - 8, g.titleHeight),
               Qt::AlignLeft | Qt::AlignVCenter, o.title);
    // A clipped trace reaches into its neighbours' rows, so every row whose
    // reach meets the dirty part is drawn; later rows on top.
    const double reach = (o.clipRows + 0.5) * g.rowHeight() + 4;
    for (int r = 0; r < rows.count; ++r)
        if (g.centre(r) + reach >= dirty.top() && g.centre(r) - reach <= dirty.bottom() + 1)
            paintRow(p, g, env, rows, o, r);
}

QRect DrumGeometry::rowReach(int row, double clipRows) const
{
    const double reach = (clipRows + 0.5) * rowHeight() + 4;
    return QRect(area.left(), static_cast<int>(std::floor(centre(row) - reach)), area.width(),
                 static_cast<int>(std::ceil(2 * reach)) + 1) &
           area;
}

}  // namespace kalvex::drum
