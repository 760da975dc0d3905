// The row of a failed run: a red warning symbol, the engine's message exactly
// as stored, and Dismiss, on a faint red rounded rectangle.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

class ErrorRow : public QWidget {
    Q_OBJECT
  public:
    explicit ErrorRow(QWidget *parent = nullptr);
    void setMessage(const QString &message);
    QString message() const;
    QPushButton *dismissButton() const { return dismiss_; }

  signals:
    void dismissClicked();

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QLabel *message_;
    QPushButton *dismiss_;
};
