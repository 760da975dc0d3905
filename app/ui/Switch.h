// An on/off switch in the small control size: the icon (if any) and text at
// the leading edge,
// a rounded track with a knob at the trailing edge. A check box
// underneath, so it keeps the toggled signal, keyboard and accessibility of
// one.
#pragma once

#include <QCheckBox>

namespace ui {

class Switch : public QCheckBox {
    Q_OBJECT
  public:
    static constexpr int kTrackWidth = 26;
    static constexpr int kTrackHeight = 15;

    explicit Switch(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *) override;
    bool hitButton(const QPoint &pos) const override;

  private:
    QRect trackRect() const;
};

}  // namespace ui
