#pragma once

#include <QColor>
#include <QFont>
#include <QRect>

#include "app/window_layout.h"

class QPushButton;
class QWidget;

namespace kalvex {

QFont toFont(const FontSpec& spec);
QColor toColor(Rgb rgb);
QRect toPixels(const Place& place);
void setButtonFace(QPushButton* button, Rgb face);

// Builds one plain control (not a graph) as a child of `parent`, named after
// it, with its caption, font and colours. Fonts are always set on the control
// itself: a control without a font of its own takes the window's, not its
// frame's.
QWidget* buildControl(const ControlSpec& spec, const Place& place, QWidget* parent);

}  // namespace kalvex
