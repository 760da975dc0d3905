/*
 * Holds a clip's chosen ranges and scrub frame, writes both through FieldChanges inside a
 * FieldAction, and builds a slider whose callbacks lead back into the same setters.
 */
#include "app/workspace/model/TrimModel.h"

TrimModel::TrimModel(FieldChanges &changes, std::function<void(qint64 frame)> requestThumbnail)
    : changes_(changes), requestThumbnail_(std::move(requestThumbnail)) {}

void TrimModel::setSelectedRanges(const FrameRanges &ranges) {
    FieldAction a(changes_);
    changes_.assign(selectedRanges_, ranges, SessionField::selectedRanges);
}

void TrimModel::scrubTo(qint64 frame) {
    {
        FieldAction a(changes_);
        changes_.assign(scrubFrame_, static_cast<double>(frame), SessionField::scrubFrame);
    }
    // The inner block has ended the FieldAction by here, with scrubFrame_ already assigned.
    requestThumbnail_(frame);
}

void TrimModel::clear() {
    FieldAction a(changes_);
    changes_.assign(selectedRanges_, FrameRanges{}, SessionField::selectedRanges);
    changes_.assign(scrubFrame_, 0.0, SessionField::scrubFrame);
}

TrimSliderModel TrimModel::makeSlider(qint64 frameCount) {
    // The callbacks capture this, so the slider must not outlive the model. 2 is the shortest
    // range in frames.
    return TrimSliderModel({[this] { return selectedRanges_; },
                            [this](const FrameRanges &r) { setSelectedRanges(r); }},
                           frameCount, 2, [this](qint64 f) { scrubTo(f); });
}
