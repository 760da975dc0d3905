// Symbols by the design's names ("folder", "xmark.circle"), drawn in any
// colour at any size. Most come from the Adwaita symbolic icon theme,
// recoloured through their alpha; the ones it lacks are drawn here.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace ui {

// Every symbol name the interface uses.
QStringList knownSymbols();
// True when `name` is known and draws something.
bool hasSymbol(const QString &name);
// The symbol in `colour`, `size` pixels square, at the device pixel ratio
// `dpr`; a null pixmap for an unknown name.
QPixmap symbol(const QString &name, const QColor &colour, int size, qreal dpr = 1.0);
// The same as an icon for buttons.
QIcon symbolIcon(const QString &name, const QColor &colour, int size = 16);
// Where Adwaita's pictures are looked up (a setting so tests can point it at
// an empty folder and see the drawn fallbacks).
void setIconThemeRoot(const QString &dir);

}  // namespace ui
