// Colours, fonts and metrics every workspace and shell widget draws with. The
// design speaks of named system colours and text styles; these are their
// fixed stand-ins, so screens look the same on every desktop theme.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace ui {

enum class TextStyle {
    LargeTitle,
    Title,
    Title2,
    Title3,
    Headline,
    Body,
    Callout,
    Subheadline,
    Caption,
    Caption2
};

namespace theme {

QColor accent();
QColor primaryLabel();
QColor secondaryLabel();
// Texts of controls and menu items that cannot be used now.
QColor disabledLabel();
QColor windowBackground();
QColor controlBackground();
QColor separator();
QColor red();
QColor green();
QColor orange();

// `c` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor c, double opacity);
// Sets the text roles (window, button and edit text) of `palette` to `c`
// for usable widgets and to a faint `c` for disabled ones.
void setTextColour(QPalette &palette, const QColor &c);
// An opaque sRGB colour from components in 0..1.
QColor rgb(double r, double g, double b);

QFont font(TextStyle style, bool bold = false);
QFont monospacedDigits(TextStyle style, bool bold = false);

// The size a session view opens at, hub and workspace alike, and the least
// it shrinks to: small enough that the window, with its menus, tabs, title
// bar and a desktop panel, fits a 1280x720 screen.
inline constexpr int kSessionWidth = 960;
inline constexpr int kSessionHeight = 840;
inline constexpr int kSessionMinWidth = 860;
inline constexpr int kSessionMinHeight = 480;
inline constexpr int kSidebarWidth = 300;

// Applies the palette and the body font to the whole application.
void applyToApplication();

}  // namespace theme
}  // namespace ui
