/*
 * Draws the button's symbol in a colour that follows the enabled state, rebuilding the icon
 * whenever the symbol or that state changes.
 */
#include "app/ui/ToolButton.h"

#include <QEvent>

#include "app/ui/Icons.h"
#include "app/ui/Theme.h"

namespace ui {

ToolButton::ToolButton(const QString &title, const QString &symbolName, QWidget *parent)
    : QToolButton(parent), symbol_(symbolName) {
    setText(title);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    setIconSize(QSize(16, 16));
    setFont(theme::font(TextStyle::Body));
    setCursor(Qt::PointingHandCursor);
    refreshIcon();
}

void ToolButton::setSymbol(const QString &symbolName) {
    if (symbolName == symbol_) return;
    symbol_ = symbolName;
    refreshIcon();
}

void ToolButton::changeEvent(QEvent *e) {
    // Qt also sends this event when a parent is enabled or disabled, so the icon stays in step
    // without a direct setEnabled call on the button.
    if (e->type() == QEvent::EnabledChange) refreshIcon();
    QToolButton::changeEvent(e);
}

void ToolButton::refreshIcon() {
    QColor c = theme::primaryLabel();
    if (!isEnabled()) c = theme::withOpacity(c, 0.35);
    setIcon(symbolIcon(symbol_, c, 16));
}

}  // namespace ui
