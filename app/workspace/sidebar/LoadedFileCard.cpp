/*
 * Lays out the card once in the constructor and afterwards only rewrites its labels. setClip
 * decides from the size and frame count which parts of the detail line show, and name() and
 * detailText() read the answer back from the same widgets, so there is no second copy of the
 * clip's data to keep in step. Pressing Change only emits changeClicked; acting on it is left to
 * whoever connects.
 */
#include "app/workspace/sidebar/LoadedFileCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/ElidedLabel.h"
#include "app/ui/Icons.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

QString LoadedFileCard::sizeText(qint64 width, qint64 height) {
    return QStringLiteral("%1\u00d7%2").arg(width).arg(height);
}

QString LoadedFileCard::framesText(qint64 frames) {
    return tr("%1 frames").arg(frames);
}

LoadedFileCard::LoadedFileCard(QWidget *parent) : QWidget(parent) {
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(4, 0, 4, 0);
    rows->setSpacing(4);

    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    auto *film = new QLabel(this);
    film->setPixmap(
        ui::symbol(QStringLiteral("film"), ui::theme::secondaryLabel(), 14, devicePixelRatioF()));
    nameRow->addWidget(film);
    name_ = new ui::ElidedLabel({}, this);
    name_->setElideMode(Qt::ElideMiddle);
    name_->setFont(ui::theme::font(ui::TextStyle::Callout));
    // With an ignored width the name takes what the row leaves and is elided, so a long file name
    // cannot widen the sidebar.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    nameRow->addWidget(name_, 1);
    change_ = new QPushButton(tr("Change"), this);
    change_->setFlat(true);
    change_->setCursor(Qt::PointingHandCursor);
    change_->setFont(ui::theme::font(ui::TextStyle::Callout));
    change_->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 0 2px; }")
            .arg(ui::theme::accent().name()));
    connect(change_, &QPushButton::clicked, this, &LoadedFileCard::changeClicked);
    nameRow->addWidget(change_);
    rows->addLayout(nameRow);

    detail_ = new QWidget(this);
    auto *detailRow = new QHBoxLayout(detail_);
    detailRow->setContentsMargins(0, 0, 0, 0);
    detailRow->setSpacing(4);
    size_ = ui::textLabel(detail_, {}, ui::TextStyle::Caption, true);
    dot_ = ui::textLabel(detail_, QStringLiteral("\u00b7"), ui::TextStyle::Caption, true);
    frames_ = ui::textLabel(detail_, {}, ui::TextStyle::Caption, true);
    detailRow->addWidget(size_);
    detailRow->addWidget(dot_);
    detailRow->addWidget(frames_);
    detailRow->addStretch(1);
    rows->addWidget(detail_);
    // Hidden until setClip brings a usable size, so detailText() is empty on a new card.
    detail_->hide();
}

void LoadedFileCard::setClip(const QString &name, int width, int height, int frameCount) {
    name_->setText(name);
    // The frame count depends on the size: 3840, 2160, 0 shows the size alone, while 0, 2160, 48
    // hides the whole line, frames included.
    const bool sized = width >= 1 && height >= 1;
    detail_->setVisible(sized);
    size_->setText(sized ? sizeText(width, height) : QString());
    const bool counted = sized && frameCount >= 1;
    dot_->setVisible(counted);
    frames_->setVisible(counted);
    frames_->setText(counted ? framesText(frameCount) : QString());
}

QString LoadedFileCard::name() const {
    return name_->text();
}

QString LoadedFileCard::detailText() const {
    // isHidden() reads the widget's own flag; isVisible() would also be false while a parent is
    // not on screen.
    if (detail_->isHidden()) return {};
    QString t = size_->text();
    if (!frames_->isHidden()) t += QStringLiteral(" \u00b7 ") + frames_->text();
    return t;
}
