/*
 * Owns the one TrimSliderModel that the track and the toolbar both edit by reference. Either child
 * reports an edit through edited(), and refresh() then redraws both; it emits nothing itself, so
 * no loop arises.
 */
#include "app/workspace/trim/TrimSlider.h"

#include <QVBoxLayout>

#include "app/workspace/trim/TrimToolbar.h"
#include "app/workspace/trim/TrimTrack.h"

TrimSlider::TrimSlider(TrimSliderModel model, double barHeight, double handleWidth, QWidget *parent)
    : QWidget(parent), model_(std::move(model)) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    // Pass the member, not the parameter, which has been moved from; the child keeps the
    // reference.
    track_ = new TrimTrack(model_, barHeight, handleWidth, this);
    col->addWidget(track_);
    toolbar_ = new TrimToolbar(model_, this);
    col->addWidget(toolbar_);
    // The selection lives here, so every edit redraws both rows.
    connect(track_, &TrimTrack::edited, this, &TrimSlider::refresh);
    connect(toolbar_, &TrimToolbar::edited, this, &TrimSlider::refresh);
}

void TrimSlider::setTotalFrames(qint64 total) {
    if (total == model_.totalFrames()) return;
    model_.setTotalFrames(total);
    refresh();
}

void TrimSlider::refresh() {
    track_->update();
    toolbar_->refresh();
}
