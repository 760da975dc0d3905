// The picture of the frame under the trim slider's scrub position, at most
// 160 points high, rounded and outlined, with "Frame N" over its
// bottom-right corner. The label follows the scrub at once; the picture
// follows when the engine publishes it.
#pragma once

#include <QImage>
#include <QWidget>

class FittedImage;
class QLabel;

class ScrubThumbnail : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kMaxHeight = 160;

    explicit ScrubThumbnail(QWidget *parent = nullptr);

    void setImage(const QImage &image);
    void setFrame(double scrubFrame);
    QLabel *frameLabel() const { return label_; }
    FittedImage *picture() const { return picture_; }

    // "Frame 249"
    static QString frameText(double scrubFrame);

  protected:
    void resizeEvent(QResizeEvent *) override;

  private:
    void place();
    FittedImage *picture_;
    QLabel *label_;
};
