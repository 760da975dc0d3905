// The trim of a session's clip: the frame ranges chosen for a run and the
// frame the trim slider's scrub shows.
#pragma once

#include <QtGlobal>
#include <functional>

#include "app/workspace/model/FrameRange.h"
#include "app/workspace/model/SessionField.h"
#include "app/workspace/model/TrimSliderModel.h"

class TrimModel {
  public:
    // requestThumbnail asks the engine for the scrub picture of a frame.
    TrimModel(FieldChanges &changes, std::function<void(qint64 frame)> requestThumbnail);

    const FrameRanges &selectedRanges() const { return selectedRanges_; }
    double scrubFrame() const { return scrubFrame_; }

    void setSelectedRanges(const FrameRanges &ranges);
    void scrubTo(qint64 frame);
    // Another clip: no ranges, the scrub at its start.
    void clear();
    // The trim slider over these ranges and a clip of frameCount frames:
    // edits write selectedRanges, scrubs go to scrubTo.
    TrimSliderModel makeSlider(qint64 frameCount);

  private:
    FieldChanges &changes_;
    std::function<void(qint64)> requestThumbnail_;
    FrameRanges selectedRanges_;
    double scrubFrame_ = 0;
};
