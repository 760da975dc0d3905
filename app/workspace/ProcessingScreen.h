// The main area during a single run: percent, a progress bar, the frame and
// speed line, the remaining time and Cancel. A plain stand-in until the full
// progress display (ring, elapsed time) is built.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

class ProcessingScreen : public QWidget {
    Q_OBJECT
public:
    explicit ProcessingScreen(QWidget *parent = nullptr);
    void setProgress(double progress, int frame, int total, const QString &eta, double fps);
    QPushButton *cancelButton() const { return cancel_; }
    QString percentText() const;

signals:
    void cancelClicked();

private:
    QLabel *percent_;
    QProgressBar *bar_;
    QLabel *frames_;
    QLabel *eta_;
    QPushButton *cancel_;
};
