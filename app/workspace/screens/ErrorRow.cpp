/*
 * Shows an error message beside a warning symbol and reports a press of Dismiss as a signal. It
 * neither hides itself nor clears its text, so the owner must do that.
 */
#include "app/workspace/screens/ErrorRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "app/ui/Icons.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

ErrorRow::ErrorRow(QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    auto *icon = new QLabel(this);
    icon->setPixmap(ui::symbol(QStringLiteral("exclamationmark.triangle.fill"), ui::theme::red(),
                               16, devicePixelRatioF()));
    row->addWidget(icon);
    message_ = ui::textLabel(this, {}, ui::TextStyle::Callout);
    // The message wraps and takes the spare width, so a long one makes the row taller instead of
    // pushing Dismiss out.
    message_->setWordWrap(true);
    row->addWidget(message_, 1);
    dismiss_ = new QPushButton(tr("Dismiss"), this);
    dismiss_->setFlat(true);
    dismiss_->setCursor(Qt::PointingHandCursor);
    connect(dismiss_, &QPushButton::clicked, this, &ErrorRow::dismissClicked);
    row->addWidget(dismiss_);
}

void ErrorRow::setMessage(const QString &message) {
    message_->setText(message);
}
QString ErrorRow::message() const {
    return message_->text();
}

// The tint is painted on the row itself, and child widgets are drawn after their parent, so
// symbol, text and button lie on top.
void ErrorRow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath r;
    r.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(r, ui::theme::withOpacity(ui::theme::red(), 0.1));
}
