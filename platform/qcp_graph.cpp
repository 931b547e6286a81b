#include "platform/qcp_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kalvex {
namespace {

constexpr double kStartMinimum = 0.0;
constexpr double kStartMaximum = 10.0;

// Dark plot area with a dim grid, so yellow, green and red traces stand out.
const QColor kPlotArea{0x0b, 0x1a, 0x10};
const QColor kGrid{0x2c, 0x44, 0x34};

// A line one device-independent pixel wide, as thick on a HiDPI screen as on
// any other: QCustomPlot draws its 1-wide lines one device pixel wide. At a
// ratio of 1 it is the hairline QCustomPlot draws by default; above, `cap`
// keeps a dotted line's dots as long as their gaps allow.
QPen linePen(const QColor& colour, qreal ratio, Qt::PenStyle style = Qt::SolidLine,
             Qt::PenCapStyle cap = Qt::SquareCap)
{
    if (ratio <= 1) return QPen(colour, 0, style);
    QPen pen(colour, ratio, style, cap);
    pen.setCosmetic(true);
    return pen;
}

void styleAxis(QCPAxis* axis, const GraphLook& look, qreal ratio)
{
    axis->setTickLabelFont(look.tickLabelFont);
    axis->setBasePen(linePen(Qt::black, ratio));
    axis->setTickPen(linePen(Qt::black, ratio));
    axis->setSubTickPen(linePen(Qt::black, ratio));
    axis->grid()->setPen(linePen(kGrid, ratio, Qt::DotLine, Qt::FlatCap));
    axis->grid()->setZeroLinePen(Qt::NoPen);
    axis->setRange(kStartMinimum, kStartMaximum);
}

// Fits the axis to [lowest, highest]. A span QCPRange rejects (a flat trace,
// a single point) keeps the current width, centred on the data, as
// QCustomPlot's own rescale does.
void fit(QCPAxis* axis, double lowest, double highest)
{
    QCPRange range(lowest, highest);
    if (!QCPRange::validRange(range)) {
        const double centre = range.center();
        const double half = axis->range().size() / 2.0;
        range = QCPRange(centre - half, centre + half);
    }
    axis->setRange(range);
}

// Shows a written range. While the minimum is above the maximum (between two
// writes) the axis shows the span they bound; an empty span leaves the axis.
void showWritten(QCPAxis* axis, double minimum, double maximum)
{
    axis->setRange(QCPRange(minimum, maximum));
}

// QCustomPlot's paint buffer, cleared to the plot's own background instead of
// to transparent. The buffer then stays an opaque pixmap that a paint copies
// straight to the window, where QCustomPlot fills the widget and blends a
// transparent buffer over it: two fills and a blend of the whole graph each
// replot for one fill and a copy, with the same pixels.
class OpaqueBuffer final : public QCPPaintBufferPixmap {
public:
    OpaqueBuffer(const QSize& size, double ratio, QColor background)
        : QCPPaintBufferPixmap(size, ratio), background_(background)
    {
        mBuffer.fill(background_);
    }

    void clear(const QColor&) override { mBuffer.fill(background_); }

protected:
    // A new buffer shows the background, never stale memory, should it be
    // painted before its first replot.
    void reallocateBuffer() override
    {
        QCPPaintBufferPixmap::reallocateBuffer();
        mBuffer.fill(background_);
    }

private:
    QColor background_;
};

// A trace drawn as QCustomPlot's fast-polyline path draws it, one line per
// pair of neighbouring points with a gap at NaN, rounded as QCPPainter
// rounds, but handed to the paint engine 256 at a time: thousands of
// separate drawLine calls a replot each paid for the pen, the transform and
// the stroker's set-up again. Off that path (a dashed pen, export) QCustomPlot
// draws it.
class SegmentTrace final : public QCPGraph {
public:
    using QCPGraph::QCPGraph;

protected:
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override
    {
        if (painter->pen().style() == Qt::NoPen || painter->pen().color().alpha() == 0) return;
        applyDefaultAntialiasingHint(painter);
        if (!parentPlot()->plottingHints().testFlag(QCP::phFastPolylines) ||
            painter->pen().style() != Qt::SolidLine ||
            painter->modes().testFlag(QCPPainter::pmVectorized) ||
            painter->modes().testFlag(QCPPainter::pmNoCaching)) {
            drawPolyline(painter, lines);
            return;
        }
        if (painter->antialiasing())
            drawSegments<QLineF>(painter, lines, [](const QLineF& l) { return l; });
        else
            drawSegments<QLine>(painter, lines, [](const QLineF& l) { return l.toLine(); });
    }

private:
    // In batches on the stack: a trace's lines held between replots would
    // add a few hundred kilobytes to the window for nothing.
    template <class Line, class Convert>
    static void drawSegments(QCPPainter* painter, const QVector<QPointF>& points, Convert convert)
    {
        constexpr int kBatch = 256;
        Line batch[kBatch];
        int count = 0;
        const auto finite = [](const QPointF& p) { return !qIsNaN(p.x()) && !qIsNaN(p.y()); };
        for (qsizetype i = 1; i < points.size(); ++i) {
            if (!finite(points[i - 1]) || !finite(points[i])) continue;
            batch[count++] = convert(QLineF(points[i - 1], points[i]));
            if (count == kBatch) {
                painter->QPainter::drawLines(batch, count);
                count = 0;
            }
        }
        if (count > 0) painter->QPainter::drawLines(batch, count);
    }
};

// The plot over one opaque buffer: everything is on layers that share it, and
// the background is one solid colour.
class OpaquePlot final : public QCustomPlot {
public:
    OpaquePlot(QWidget* parent, QColor background) : QCustomPlot(parent)
    {
        setBackground(QBrush(background));
        // Nothing is drawn on the overlay layer: without a buffer of its own
        // it shares the main one, and each graph holds one picture of itself.
        layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmLogical);
        mPaintBuffers.clear();
        mPaintBuffers.append(QSharedPointer<QCPAbstractPaintBuffer>(
            new OpaqueBuffer(viewport().size(), bufferDevicePixelRatio(), background)));
    }

protected:
    // QCustomPlot replots at once on a resize. The first resizes come while
    // the window is being shown, before it maps; there the replot waits for
    // the event loop, so six replots no longer hold up the window's first
    // appearance.
    void resizeEvent(QResizeEvent* event) override
    {
        if (window()->testAttribute(Qt::WA_Mapped)) {
            QCustomPlot::resizeEvent(event);
            return;
        }
        setViewport(rect());
        replot(rpQueuedReplot);
    }

    void paintEvent(QPaintEvent*) override
    {
        QCPPainter painter(this);
        if (!painter.isActive()) return;
        for (const auto& buffer : std::as_const(mPaintBuffers)) buffer->draw(&painter);
    }
};

}  // namespace

QcpGraph::QcpGraph(QWidget* parent, const GraphLook& look)
    : plot_(new OpaquePlot(parent, QColor(look.background.rgb())))
{
    plot_->axisRect()->setBackground(QBrush(kPlotArea));
    plot_->setNotAntialiasedElements(QCP::aeAll);
    plot_->setPlottingHint(QCP::phFastPolylines, true);
    // A replot asks for a repaint instead of painting at once, so the six
    // graphs of a frame reach the screen in one paint and one flush.
    plot_->setPlottingHint(QCP::phImmediateRefresh, false);
    // The screen's, as QCustomPlot takes it for its own buffer.
    const qreal ratio = plot_->devicePixelRatioF();
    styleAxis(plot_->xAxis, look, ratio);
    styleAxis(plot_->yAxis, look, ratio);

    trace_ = new SegmentTrace(plot_->xAxis, plot_->yAxis);
    trace_->setLineStyle(QCPGraph::lsLine);
    trace_->setPen(linePen(look.trace, ratio));
}

QcpGraph::~QcpGraph()
{
    // Null if the parent already destroyed the widget.
    delete plot_.data();
}

void QcpGraph::plot(std::span<const double> values)
{
    const int count = static_cast<int>(values.size());
    const QSharedPointer<QCPGraphDataContainer> data = trace_->data();
    if (data->size() != count) {
        // Keys are the positions and never change for a given length, so only
        // a new length rebuilds the container; otherwise values are written
        // in place.
        QVector<QCPGraphData> points(count);
        for (int i = 0; i < count; ++i) points[i].key = i;
        data->set(points, true);
    }

    Extent extent;
    auto point = data->begin();
    for (int i = 0; i < count; ++i, ++point) {
        double value = values[static_cast<std::size_t>(i)];
        if (!std::isfinite(value)) {
            // An infinity has no place on the axis; QCustomPlot's fast line
            // path only gaps at NaN.
            value = std::numeric_limits<double>::quiet_NaN();
        } else if (!extent.any) {
            extent = {true, double(i), double(i), value, value};
        } else {
            extent.lastKey = i;
            extent.lowest = std::min(extent.lowest, value);
            extent.highest = std::max(extent.highest, value);
        }
        point->value = value;
    }
    extent_ = extent;

    if (extent_.any) {
        if (timeAutoscale_) {
            fit(plot_->xAxis, extent_.firstKey, extent_.lastKey);
            timeMinimum_ = plot_->xAxis->range().lower;
            timeMaximum_ = plot_->xAxis->range().upper;
        }
        if (valueAutoscale_) fitValueAxis();
    }
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void QcpGraph::setTimeMinimum(double value)
{
    timeAutoscale_ = false;
    timeMinimum_ = value;
    showWritten(plot_->xAxis, timeMinimum_, timeMaximum_);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void QcpGraph::setTimeMaximum(double value)
{
    timeAutoscale_ = false;
    timeMaximum_ = value;
    showWritten(plot_->xAxis, timeMinimum_, timeMaximum_);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void QcpGraph::setValueMaximum(double value)
{
    valueAutoscale_ = false;
    valueMaximum_ = value;
    showWritten(plot_->yAxis, valueMinimum_, valueMaximum_);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void QcpGraph::setValueMinimum(double value)
{
    valueAutoscale_ = false;
    valueMinimum_ = value;
    showWritten(plot_->yAxis, valueMinimum_, valueMaximum_);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

double QcpGraph::valueMaximum() const
{
    return valueMaximum_;
}

double QcpGraph::valueMinimum() const
{
    return valueMinimum_;
}

void QcpGraph::setValueAutoscale()
{
    valueAutoscale_ = true;
    if (extent_.any) {
        fitValueAxis();
        plot_->replot(QCustomPlot::rpQueuedReplot);
    }
}

void QcpGraph::fitValueAxis()
{
    fit(plot_->yAxis, extent_.lowest, extent_.highest);
    valueMinimum_ = plot_->yAxis->range().lower;
    valueMaximum_ = plot_->yAxis->range().upper;
}

QCustomPlot* QcpGraph::widget() const
{
    return plot_;
}

QCPGraph* QcpGraph::trace() const
{
    return trace_;
}

QCPRange QcpGraph::timeRange() const
{
    return plot_->xAxis->range();
}

QCPRange QcpGraph::valueRange() const
{
    return plot_->yAxis->range();
}

bool QcpGraph::timeAutoscale() const
{
    return timeAutoscale_;
}

bool QcpGraph::valueAutoscale() const
{
    return valueAutoscale_;
}

}  // namespace kalvex
