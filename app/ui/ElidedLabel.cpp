#include "app/ui/ElidedLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "app/ui/Theme.h"

namespace ui {

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QWidget(parent), colour_(theme::primaryLabel()) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setText(text);
}

void ElidedLabel::setText(const QString &text) {
    if (text == text_) return;
    text_ = text;
    setToolTip(text);
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    update();
}

void ElidedLabel::setColor(const QColor &c) {
    colour_ = c;
    update();
}

void ElidedLabel::setAlignment(Qt::Alignment a) {
    align_ = a;
    update();
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text_, mode_, width());
}

// A pixel above and below the font's height: an underscore is drawn at the
// very bottom of the descent and was cut off by the label's edge.
int ElidedLabel::lineHeight() const {
    return fontMetrics().height() + 2;
}

// The whole text's width rounded up: the rounded-to-nearest advance can
// fall short of what eliding measures, and the last letters would go.
QSize ElidedLabel::sizeHint() const {
    const qreal advance = QFontMetricsF(font()).horizontalAdvance(text_);
    return {int(std::ceil(advance)) + 1, lineHeight()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, lineHeight()};
}

void ElidedLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    QColor c = colour_;
    if (!isEnabled()) c = theme::withOpacity(c, 0.45);
    p.setPen(c);
    p.drawText(rect(), int(align_), shownText());
}

}  // namespace ui
