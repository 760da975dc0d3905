// A row of mutually exclusive segments, one of them selected.
#pragma once

#include <QStringList>
#include <QWidget>

namespace ui {

class SegmentedControl : public QWidget {
    Q_OBJECT
  public:
    explicit SegmentedControl(const QStringList &segments = {}, QWidget *parent = nullptr);
    void setSegments(const QStringList &segments);
    QStringList segments() const { return segments_; }
    int currentIndex() const { return current_; }
    // A change made in code emits nothing; a click emits `activated`. -1
    // selects no segment (a value none of them stands for).
    void setCurrentIndex(int index);
    QSize sizeHint() const override;
    QRect segmentRect(int index) const;

  signals:
    void activated(int index);

  protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

  private:
    QStringList segments_;
    int current_ = 0;
};

}  // namespace ui
