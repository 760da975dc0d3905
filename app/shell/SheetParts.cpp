/*
 * Builds push buttons and picture labels for sheets, and fixes a sheet's size to its content. The
 * functions keep no state; each hands back a new widget owned by the parent it was given.
 */
#include "app/shell/SheetParts.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QWindow>

#include "app/ui/Icons.h"
#include "app/ui/Theme.h"

namespace SheetParts {

QPushButton *prominentButton(const QString &text, const QColor &tint, bool large, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    const int pad = large ? 8 : 4;
    b->setFont(ui::theme::font(large ? ui::TextStyle::Body : ui::TextStyle::Callout, large));
    // Hover and pressed shades derive from the tint: lighter(108) raises its brightness by 8
    // percent and darker(115) divides it by 1.15.
    b->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
            " padding: %2px 18px; }"
            "QPushButton:hover { background: %3; }"
            "QPushButton:pressed { background: %4; }"
            "QPushButton:focus { outline: none; }")
            .arg(tint.name(), QString::number(pad), tint.lighter(108).name(),
                 tint.darker(115).name()));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QPushButton *borderedButton(const QString &text, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setMinimumWidth(96);
    return b;
}

QLabel *symbolLabel(const QString &symbol, const QColor &colour, int size, QWidget *parent) {
    auto *l = new QLabel(parent);
    // Without a parent there is no screen to ask, so the picture is made at ratio 1.
    const qreal dpr = parent ? parent->devicePixelRatioF() : 1.0;
    l->setPixmap(ui::symbol(symbol, colour, size, dpr));
    l->setFixedSize(size, size);
    return l;
}

void fitToWidth(QDialog *sheet, int width) {
    QLayout *l = sheet->layout();
    // The sheet must already have its layout and content; activate() brings pending changes into
    // the measurement below.
    l->activate();
    const int h =
        l->hasHeightForWidth() ? l->totalHeightForWidth(width) : l->totalSizeHint().height();
    sheet->setFixedSize(width, h);
}

}  // namespace SheetParts
