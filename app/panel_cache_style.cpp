/*
 * Draws line-edit panels through a pixmap cache. Every other element, and every panel that a copy
 * could not reproduce exactly, goes straight to the base style. Otherwise the panel is looked up
 * under a key built from everything that changes its pixels; on a miss it is drawn once at the
 * origin into a picture filled with the box's background. instance keeps one style, parented to
 * the application.
 */
#include "app/panel_cache_style.h"

#include <QApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>
#include <QStyleOption>
#include <QWidget>
#include <cmath>

namespace kalvex {
namespace {

// A ratio such as 1.25, or an offset of 0.5, would sample the cached copy differently from drawing
// in place.
bool whole(qreal v)
{
    return v == std::round(v);
}

}  // namespace

PanelCacheStyle* PanelCacheStyle::instance()
{
    // QPointer goes null if the application deletes the style, so the next call makes a new one
    // instead of returning a deleted object.
    static QPointer<PanelCacheStyle> style;
    if (!style) {
        style = new PanelCacheStyle;
        style->setParent(qApp);
    }
    return style;
}

void PanelCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    // Only auto-filled boxes qualify, because their own background colour is what the picture is
    // filled with before the panel goes on.
    if (element != PE_PanelLineEdit || frame == nullptr || widget == nullptr ||
        !widget->autoFillBackground()) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const QBrush background = widget->palette().brush(widget->backgroundRole());
    const qreal ratio = painter->device()->devicePixelRatio();
    const QTransform& world = painter->worldTransform();
    if (background.style() != Qt::SolidPattern || !background.isOpaque() || !whole(ratio) ||
        world.type() > QTransform::TxTranslate || !whole(world.dx()) || !whole(world.dy()) ||
        painter->opacity() != 1.0 ||
        painter->compositionMode() != QPainter::CompositionMode_SourceOver) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }

    // Two boxes that match on every entry share one picture. Line width, features and direction
    // are folded into one number: line width 1, no features, left to right gives 16.
    const QString key = QStringLiteral("kalvex-panel-%1-%2x%3-%4-%5-%6-%7-%8-%9")
                            .arg(uint(frame->state))
                            .arg(frame->rect.width())
                            .arg(frame->rect.height())
                            .arg(ratio)
                            .arg(frame->palette.cacheKey())
                            .arg(int(frame->palette.currentColorGroup()))
                            .arg(background.color().rgba())
                            .arg(frame->lineWidth * 16 + int(frame->features) * 2 +
                                 int(frame->direction == Qt::RightToLeft))
                            .arg(frame->midLineWidth);
    QPixmap panel;
    if (!QPixmapCache::find(key, &panel)) {
        // The picture is in device pixels: a 100 × 20 rect at ratio 2 gives 200 × 40. Filling it
        // first lets antialiased edges blend as they would on the box.
        panel = QPixmap(frame->rect.size() * ratio);
        panel.setDevicePixelRatio(ratio);
        panel.fill(background.color());
        QPainter p(&panel);
        // The base style starts from the same pen, brush and font it would meet on the real
        // painter.
        p.setPen(painter->pen());
        p.setBrush(painter->brush());
        p.setFont(painter->font());
        QStyleOptionFrame atOrigin(*frame);
        // Drawn at the origin so one picture serves a box wherever it sits; it is copied back to
        // the rect's own corner.
        atOrigin.rect.moveTopLeft(QPoint(0, 0));
        QProxyStyle::drawPrimitive(element, &atOrigin, &p, widget);
        p.end();
        QPixmapCache::insert(key, panel);
    }
    painter->drawPixmap(frame->rect.topLeft(), panel);
}

}  // namespace kalvex
