#include "drum/painter.h"

#include <QFontMetrics>
#include <QImage>
#include <QPaintEngine>
#include <QRegion>
#include <algorithm>
#include <cmath>
#include <vector>

namespace kalvex::drum {
namespace {

// Qt's thin-line path still costs most of a redraw, for lines a few pixels
// long. Where the painter would put exactly the pixels worked out here, the
// columns go straight into the image's scanlines: a raster image under a
// whole-pixel translation, one clip rectangle, opaque colours over. Anything
// else (the scale of a high-resolution screen) goes through QPainter.
class Columns {
public:
    explicit Columns(QPainter& p);
    bool direct() const { return bits_ != nullptr; }
    // A cosmetic line from (x + 0.5, y0) down to (x + 0.5, y1) covers the
    // rows from y0 to y1 in 26.6 fixed point, truncated, both ends in; none
    // when they are the same (Qt 6's raster engine, checked pixel by pixel).
    // False for a line it does not draw.
    bool line(const QLineF& l, QRgb colour) const
    {
        const double y0 = (l.y1() + dy_) * 64, y1 = (l.y2() + dy_) * 64;
        if (l.x1() != l.x2() || !(y0 < y1) || std::abs(y0) > 1e9 || std::abs(y1) > 1e9)
            return false;
        const int a = static_cast<int>(y0), b = static_cast<int>(y1);
        if (a == b) return true;
        const int x = static_cast<int>(std::floor(l.x1() + dx_));
        if (x < clip_.left() || x > clip_.right()) return true;
        const int top = std::max(a >> 6, clip_.top()), bottom = std::min(b >> 6, clip_.bottom());
        if (top > bottom) return true;
        uchar* at = bits_ + static_cast<qsizetype>(top) * stride_ +
                    static_cast<qsizetype>(x) * static_cast<qsizetype>(sizeof(QRgb));
        for (int y = top; y <= bottom; ++y, at += stride_) *reinterpret_cast<QRgb*>(at) = colour;
        return true;
    }

private:
    uchar* bits_ = nullptr;
    qsizetype stride_ = 0;
    int dx_ = 0, dy_ = 0;
    QRect clip_;
};

Columns::Columns(QPainter& p)
{
    QPaintEngine* engine = p.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster) return;
    QPaintDevice* device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image) return;
    const auto* image = static_cast<const QImage*>(device);
    const QImage::Format f = image->format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 &&
        f != QImage::Format_ARGB32_Premultiplied)
        return;
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) ||
        t.dy() != std::floor(t.dy()) || std::abs(t.dx()) > 1e6 || std::abs(t.dy()) > 1e6)
        return;
    if (p.compositionMode() != QPainter::CompositionMode_SourceOver || p.opacity() != 1 ||
        p.testRenderHint(QPainter::Antialiasing))
        return;
    dx_ = static_cast<int>(t.dx());
    dy_ = static_cast<int>(t.dy());
    clip_ = image->rect();
    if (p.hasClipping()) {
        const QRegion r = p.clipRegion();
        if (r.rectCount() > 1) return;
        clip_ &= r.boundingRect().translated(dx_, dy_);
    }
    const QRegion system = engine->systemClip();
    if (!system.isEmpty()) {
        if (system.rectCount() > 1) return;
        clip_ &= system.boundingRect();
    }
    // The memory the engine paints, not a detached copy of it.
    bits_ = const_cast<uchar*>(image->constBits());
    stride_ = image->bytesPerLine();
}

}  // namespace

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
    const double mean = env.level(start, start + rows.rowMicros);
    const double centre = g.centre(row);
    const double limit = o.clipRows * h;
    const double perUnit = h / std::max(o.unitsPerRow, 1e-9);
    const int columns = g.columns();
    // One batch of lines a colour: a pen and a call per column cost far more
    // than the lines (columns never overlap, and a clip mark lies outside its
    // trace).
    std::vector<QLineF> trace, saturated, gaps, marks;
    trace.reserve(static_cast<std::size_t>(columns));
    std::int64_t to = rows.columnStart(row, 0, columns);
    for (int c = 0; c < columns; ++c) {
        const std::int64_t from = to;
        to = rows.columnStart(row, c + 1, columns);
        if (from >= rows.end) break;  // nothing right of the end
        const double x = g.traceLeft() + c + 0.5;
        const Span s = env.span(from, std::min(to, rows.end));
        if (!s.data) {
            if (from < env.latest() || to <= rows.end - kLiveSlack)
                gaps.emplace_back(x, centre - 1, x, centre + 1);
            continue;
        }
        // Up is positive.
        double y0 = centre - (s.hi - mean) * perUnit;
        double y1 = centre - (s.lo - mean) * perUnit;
        const bool clipTop = y0<centre - limit, clipBottom = y1> centre + limit;
        y0 = std::clamp(y0, centre - limit, centre + limit);
        y1 = std::clamp(y1, centre - limit, centre + limit);
        (s.saturated ? saturated : trace).emplace_back(x, y0, x, std::max(y1, y0 + 1));
        // The mark caps the clipped end from outside, so the trace's own
        // colour (saturation's among them) stays seen.
        if (clipTop) marks.emplace_back(x, y0 - 3, x, y0 - 1);
        if (clipBottom) marks.emplace_back(x, y1 + 1, x, y1 + 3);
    }
    const Columns direct(p);
    std::vector<QLineF> rest;
    const auto draw = [&](const std::vector<QLineF>& lines, const QColor& colour) {
        const std::vector<QLineF>* left = &lines;
        if (direct.direct()) {
            rest.clear();
            for (const QLineF& l : lines)
                if (!direct.line(l, colour.rgb())) rest.push_back(l);
            left = &rest;
        }
        if (left->empty()) return;
        // A cosmetic pen: Qt's thin-line path, not its stroker.
        p.setPen(QPen(colour, 0));
        p.drawLines(left->data(), static_cast<int>(left->size()));
    };
    draw(gaps, Palette::gap());
    draw(trace, Palette::row(row));
    draw(saturated, Palette::saturated());
    draw(marks, Palette::clipped());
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
