/*
 * Converts layout descriptions (fonts, colours, places in twips) into Qt values and builds one
 * plain widget per control kind. buildControl has make create the widget for the spec's kind, then
 * names it, gives it its font and places it. Graph controls yield no widget here and are built
 * elsewhere.
 */
#include "app/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/panel_cache_style.h"

namespace kalvex {

QFont toFont(const FontSpec& spec)
{
    QFont font(QString::fromUtf8(spec.family.data(), static_cast<qsizetype>(spec.family.size())));
    font.setPointSizeF(spec.points);
    font.setBold(spec.bold);
    return font;
}

QColor toColor(Rgb rgb)
{
    // The top byte is ignored by fromRgb, so an Rgb is read as 0xRRGGBB with full opacity.
    return QColor::fromRgb(static_cast<QRgb>(rgb));
}

QRect toPixels(const Place& p)
{
    // Each field of the place is converted from twips to pixels separately.
    return {twipsToPixels(p.left), twipsToPixels(p.top), twipsToPixels(p.width),
            twipsToPixels(p.height)};
}

void setButtonFace(QPushButton* button, Rgb face)
{
    const QColor colour = toColor(face);
    // The pressed face is the button colour divided in brightness by 1.3.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; border: 1px solid #505050;"
                       " border-radius: 2px; }"
                       "QPushButton:pressed { background-color: %2; }"
                       "QPushButton:disabled { color: #606060; }")
            .arg(colour.name(), colour.darker(130).name()));
}

namespace {

QString text(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QWidget* make(const ControlSpec& spec, QWidget* parent)
{
    const QString caption = text(spec.caption);
    switch (spec.kind) {
        case Kind::Label: {
            auto* label = new QLabel(caption, parent);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignTop |
                                (spec.align == Align::Centre ? Qt::AlignHCenter : Qt::AlignLeft));
            // A label with no text colour of its own takes the application's default, not the
            // colour of a frame it sits in.
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText,
                             spec.text ? toColor(*spec.text)
                                       : QGuiApplication::palette().color(QPalette::WindowText));
            // The background is painted only when a back colour is given; otherwise the label
            // stays transparent over its parent.
            if (spec.back) {
                palette.setColor(QPalette::Window, toColor(*spec.back));
                label->setAutoFillBackground(true);
            }
            label->setPalette(palette);
            return label;
        }
        case Kind::Picture: {
            auto* picture = new QLabel(parent);
            // The pixmap is set later by the window and is stretched to fill the control's
            // geometry.
            picture->setScaledContents(true);
            return picture;
        }
        case Kind::TextBox: {
            // Shows what the line and the loop report; the operator cannot edit it.
            auto* box = new QLineEdit(parent);
            box->setReadOnly(true);
            // Opaque, filled with the colour around it: a new text repaints
            // the box alone, not the frame it lies on.
            box->setBackgroundRole(QPalette::Window);
            box->setAutoFillBackground(true);
            // Text1 changes 20 times a second: its panel is copied, not redrawn.
            box->setStyle(PanelCacheStyle::instance());
            return box;
        }
        case Kind::Button: {
            auto* button = new QPushButton(caption, parent);
            if (spec.back) setButtonFace(button, *spec.back);
            return button;
        }
        case Kind::CheckBox:
            return new QCheckBox(caption, parent);
        case Kind::Frame: {
            // The title is drawn in WindowText; the controls inside that draw
            // with it (labels) set their own.
            auto* frame = new QGroupBox(caption, parent);
            // Without a text colour, the frame keeps its inherited title colour.
            if (spec.text) {
                QPalette palette = frame->palette();
                palette.setColor(QPalette::WindowText, toColor(*spec.text));
                frame->setPalette(palette);
            }
            return frame;
        }
        case Kind::Combo:
            return new QComboBox(parent);
        // Graphs need a plotting widget, so they fall through and yield null.
        case Kind::Graph:
            break;
    }
    return nullptr;
}

}  // namespace

QWidget* buildControl(const ControlSpec& spec, const Place& place, QWidget* parent)
{
    QWidget* widget = make(spec, parent);
    // A null widget (a graph) is returned at once, before naming, font or geometry are applied.
    if (widget == nullptr) return nullptr;
    widget->setObjectName(text(spec.name));
    // Controls without a font of their own get the window font.
    widget->setFont(toFont(spec.font.value_or(kWindowFont)));
    widget->setGeometry(toPixels(place));
    return widget;
}

}  // namespace kalvex
