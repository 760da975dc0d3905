#include "app/ui/TextLabel.h"

namespace ui {

QLabel *textLabel(QWidget *parent, const QString &text, TextStyle style, bool secondary,
                  bool bold) {
    auto *l = new QLabel(text, parent);
    // Texts may come from data (file names, messages): never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(theme::font(style, bold));
    QPalette pal = l->palette();
    theme::setTextColour(pal, secondary ? theme::secondaryLabel() : theme::primaryLabel());
    l->setPalette(pal);
    return l;
}

}  // namespace ui
