#pragma once

#include <QProxyStyle>

namespace kalvex {

// The application's style, except that a line edit's panel is drawn once
// into a cached picture and copied from it afterwards. The Fusion panel is a
// stroked, antialiased rounded rectangle that costs more than the rest of a
// text box's repaint; a box whose number changes 20 times a second redraws it
// for nothing. The picture is taken against the box's own filled background,
// so the copy matches the direct drawing pixel for pixel; where that cannot
// hold (a background that is not one colour, a fractional pixel ratio, a
// transformed painter) the panel is drawn as usual.
class PanelCacheStyle final : public QProxyStyle {
public:
    // Over `base` (owned), or the application's style when null.
    explicit PanelCacheStyle(QStyle* base = nullptr) : QProxyStyle(base) {}

    // One for all boxes, owned by the application.
    static PanelCacheStyle* instance();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

}  // namespace kalvex
