/*
 * Lays out a header, a centred thumbnail and the slider in one column, then keeps them in step
 * with the session. Two signals lead to refresh(): a change in a relevant session field and a new
 * scrub picture from the engine. refresh() reads everything from the model again, so the order of
 * the signals does not matter.
 */
#include "app/workspace/trim/TrimSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/Icons.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/FittedImage.h"
#include "app/workspace/model/SessionModel.h"
#include "app/workspace/trim/ScrubThumbnail.h"
#include "app/workspace/trim/TrimSlider.h"

TrimSection::TrimSection(SessionModel *model, QWidget *parent) : QWidget(parent), model_(model) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);

    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    auto *icon = new QLabel(this);
    icon->setPixmap(
        ui::symbol(QStringLiteral("scissors"), ui::theme::orange(), 12, devicePixelRatioF()));
    header->addWidget(icon);
    header->addWidget(ui::textLabel(this, tr("Trim"), ui::TextStyle::Subheadline));
    header->addStretch(1);
    col->addLayout(header);

    thumbRow_ = new QWidget(this);
    auto *row = new QHBoxLayout(thumbRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    thumb_ = new ScrubThumbnail(thumbRow_);
    row->addWidget(thumb_);
    row->addStretch(1);
    col->addWidget(thumbRow_);

    slider_ = new TrimSlider(model_->makeTrimSlider(), kBarHeight, kHandleWidth, this);
    col->addWidget(slider_);

    // The signal carries the changed fields; filtering them keeps unrelated session changes from
    // redrawing the section.
    connect(model_, &SessionModel::fieldsChanged, this, [this](const QList<SessionField> &f) {
        if (f.contains(SessionField::selectedRanges) || f.contains(SessionField::frameCount) ||
            f.contains(SessionField::scrubFrame) || f.contains(SessionField::inputPath))
            refresh();
    });
    connect(&model_->engine(), &DenoiseEngine::scrubThumbnailChanged, this, &TrimSection::refresh);
    // Shows the state the session already had before the connections existed.
    refresh();
}

void TrimSection::refresh() {
    slider_->setTotalFrames(model_->frameCount());
    // setTotalFrames() returns early when the count is unchanged, so changed ranges need this call
    // to be drawn.
    slider_->refresh();
    const QImage img = toQImage(model_->engine().scrubThumbnail());
    // Without a picture the whole row goes, so the column leaves no gap for it.
    thumbRow_->setVisible(!img.isNull());
    thumb_->setImage(img);
    thumb_->setFrame(model_->trim().scrubFrame());
}
