// The analysing screen: spinner, "Analyzing motion...", a 200-point progress
// bar with its whole percent, and Cancel.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

class AnalyzingView : public QWidget {
    Q_OBJECT
  public:
    explicit AnalyzingView(QWidget *parent = nullptr);
    // `progress` from 0 to 1.
    void setProgress(double progress);
    QString percentText() const;
    // The whole part of progress × 100 followed by "%".
    static QString percent(double progress);
    QPushButton *cancelButton() const { return cancel_; }

  signals:
    void cancelClicked();

  private:
    QProgressBar *bar_;
    QLabel *percent_;
    QPushButton *cancel_;
};
