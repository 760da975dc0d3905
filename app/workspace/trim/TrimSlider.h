// The multi-range trim slider: the track over a clip's frames, the toolbar
// and the selected range's frame fields. The ranges belong to the host and
// are edited through the model's binding; the slider keeps the selection and
// the current drag.
#pragma once

#include <QWidget>

#include "app/workspace/model/TrimSliderModel.h"

class TrimToolbar;
class TrimTrack;

class TrimSlider : public QWidget {
    Q_OBJECT
  public:
    TrimSlider(TrimSliderModel model, double barHeight, double handleWidth,
               QWidget *parent = nullptr);

    TrimSliderModel &model() { return model_; }
    TrimTrack *track() const { return track_; }
    TrimToolbar *toolbar() const { return toolbar_; }

    // The host's ranges or frame count changed.
    void setTotalFrames(qint64 total);
    void refresh();

  private:
    TrimSliderModel model_;
    TrimTrack *track_;
    TrimToolbar *toolbar_;
};
