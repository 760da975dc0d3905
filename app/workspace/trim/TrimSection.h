// The trim part of a loaded clip's panel: a header, the scrub thumbnail and
// the multi-range slider over the session's ranges. Every frame the slider
// reports becomes the session's scrub position and a thumbnail request.
#pragma once

#include <QWidget>

class ScrubThumbnail;
class SessionModel;
class TrimSlider;

class TrimSection : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kBarHeight = 32;
    static constexpr double kHandleWidth = 8;

    explicit TrimSection(SessionModel *model, QWidget *parent = nullptr);

    TrimSlider *slider() const { return slider_; }
    ScrubThumbnail *thumbnail() const { return thumb_; }
    QWidget *thumbnailRow() const { return thumbRow_; }

  private:
    void refresh();
    SessionModel *model_;
    QWidget *thumbRow_;
    ScrubThumbnail *thumb_;
    TrimSlider *slider_;
};
