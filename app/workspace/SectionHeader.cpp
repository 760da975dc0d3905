/*
 * Paints a checkable button as a section heading. The open state is nothing but QAbstractButton's
 * checked flag, so a click toggles it and repaints with no extra code here. sizeHint() and
 * paintEvent() must keep using the same font and margins.
 */
#include "app/workspace/SectionHeader.h"

#include <QPainter>

#include "app/ui/Icons.h"
#include "app/ui/Theme.h"

SectionHeader::SectionHeader(const QString &title, const QString &symbolName, bool expanded,
                             QWidget *parent)
    : QAbstractButton(parent), symbol_(symbolName) {
    setText(title);
    setCheckable(true);
    setChecked(expanded);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SectionHeader::sizeHint() const {
    const QFontMetrics fm(ui::theme::font(ui::TextStyle::Subheadline, true));
    // Of the 40 pixels beside the title, 19 lie left of it and 21 right, matching the text
    // rectangle in paintEvent().
    return {fm.horizontalAdvance(text()) + 40, std::max(fm.height(), 14) + 4};
}

void SectionHeader::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal dpr = devicePixelRatioF();
    const int h = height();
    const QColor primary = isEnabled() ? ui::theme::primaryLabel() : ui::theme::secondaryLabel();
    p.drawPixmap(QPointF(0, (h - 13) / 2.0), ui::symbol(symbol_, primary, 13, dpr));
    p.setFont(ui::theme::font(ui::TextStyle::Subheadline, true));
    p.setPen(primary);
    p.drawText(QRectF(19, 0, width() - 40, h), Qt::AlignLeft | Qt::AlignVCenter, text());
    // The chevron turns a quarter clockwise (down) while open.
    const QPixmap chevron = ui::symbol(QStringLiteral("chevron.right"), ui::theme::secondaryLabel(), 10, dpr);
    // With the origin at the chevron's centre, the rotation turns it in place.
    p.translate(width() - 7, h / 2.0);
    if (isChecked()) p.rotate(90);
    p.drawPixmap(QPointF(-5, -5), chevron);
}
