// Plain labels in the interface's text styles: the one way widgets make a
// caption, a headline or a secondary-colour line.
#pragma once

#include <QLabel>

#include "app/ui/Theme.h"

namespace ui {

QLabel *textLabel(QWidget *parent, const QString &text, TextStyle style, bool secondary = false,
                  bool bold = false);

}  // namespace ui
