// One line of text that shortens itself with an ellipsis (at the start, the
// middle or the end) when it does not fit, keeping the whole text as tooltip.
#pragma once

#include <QWidget>

namespace ui {

class ElidedLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString &text);
    void setElideMode(Qt::TextElideMode mode);
    void setColor(const QColor &c);
    void setAlignment(Qt::Alignment a);
    // The text as drawn in the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    int lineHeight() const;
    QString text_;
    Qt::TextElideMode mode_ = Qt::ElideRight;
    Qt::Alignment align_ = Qt::AlignLeft | Qt::AlignVCenter;
    QColor colour_;
};

}  // namespace ui
