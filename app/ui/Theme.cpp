/*
 * Supplies the fixed colours and fonts that widgets ask for by role, and installs a matching
 * palette and body font on the application. The colour functions build a new value on each call
 * and keep no state. Widgets that set their own text colour go through setTextColour, which treats
 * disabled text separately, as the application palette does.
 */
#include "app/ui/Theme.h"

#include <QApplication>
#include <QPalette>

namespace ui::theme {

QColor accent() {
    return QColor(0x0a, 0x84, 0xff);
}
QColor primaryLabel() {
    return QColor(0x1d, 0x1d, 0x1f);
}
QColor secondaryLabel() {
    // The last component is alpha: 0x99 is 153 of 255, or 0.6, so the text takes on some of
    // whatever lies behind it.
    return QColor(0x3c, 0x3c, 0x43, 0x99);
}
QColor disabledLabel() {
    return QColor(0x3c, 0x3c, 0x43, 0x4c);
}
QColor windowBackground() {
    return QColor(0xec, 0xec, 0xec);
}
QColor controlBackground() {
    return QColor(0xff, 0xff, 0xff);
}
QColor separator() {
    return QColor(0, 0, 0, 0x1a);
}
QColor red() {
    return QColor(0xff, 0x3b, 0x30);
}
QColor green() {
    return QColor(0x28, 0xcd, 0x41);
}
QColor orange() {
    return QColor(0xff, 0x95, 0x00);
}

QColor withOpacity(QColor c, double opacity) {
    // Multiplies instead of replacing, so a colour that is already translucent gets fainter still:
    // the secondary label at 0.45 ends up with alpha 0.27.
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

void setTextColour(QPalette &palette, const QColor &c) {
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        // Active and Inactive get the same colour, so text does not change when its window loses
        // focus.
        palette.setColor(QPalette::Active, role, c);
        palette.setColor(QPalette::Inactive, role, c);
        palette.setColor(QPalette::Disabled, role, withOpacity(c, 0.45));
    }
}

QColor rgb(double r, double g, double b) {
    return QColor::fromRgbF(float(r), float(g), float(b));
}

QFont font(TextStyle style, bool bold) {
    // Sizes are pixels: one design point is one pixel at scale 1.
    int px = 13;
    // The caller's flag can only add weight: Headline turns bold on even when false is passed, and
    // no style turns it off.
    bool heavy = bold;
    switch (style) {
        case TextStyle::LargeTitle:
            px = 26;
            break;
        case TextStyle::Title:
            px = 22;
            break;
        case TextStyle::Title2:
            px = 17;
            break;
        case TextStyle::Title3:
            px = 15;
            break;
        case TextStyle::Headline:
            px = 13;
            heavy = true;
            break;
        case TextStyle::Body:
            px = 13;
            break;
        case TextStyle::Callout:
            px = 12;
            break;
        case TextStyle::Subheadline:
            px = 11;
            break;
        case TextStyle::Caption:
            px = 10;
            break;
        case TextStyle::Caption2:
            px = 10;
            break;
    }
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(px);
    f.setBold(heavy);
    // Steers font matching towards another sans serif face when the named family is not installed.
    f.setStyleHint(QFont::SansSerif);
    return f;
}

QFont monospacedDigits(TextStyle style, bool bold) {
    QFont f = font(style, bold);
    // Only the family changes, so size and weight match font() for the same style, while equal
    // digit widths keep a changing number from shifting sideways.
    f.setFamily(QStringLiteral("DejaVu Sans Mono"));
    return f;
}

void applyToApplication() {
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, windowBackground());
    p.setColor(QPalette::Base, controlBackground());
    p.setColor(QPalette::WindowText, primaryLabel());
    p.setColor(QPalette::Text, primaryLabel());
    p.setColor(QPalette::ButtonText, primaryLabel());
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::Link, accent());
    p.setColor(QPalette::PlaceholderText, secondaryLabel());
    // Setting a role fills every colour group, so disabled items would read
    // exactly like enabled ones: their texts are drawn in the faint label
    // colour instead.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledLabel());
    // Has to follow the Highlight call above, which fills the disabled group too and would
    // overwrite this fainter colour.
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(accent(), 0.35));
    QApplication::setPalette(p);
    QApplication::setFont(font(TextStyle::Body));
}

}  // namespace ui::theme
