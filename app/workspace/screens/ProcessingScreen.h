// The main area during a single run: a progress ring with the percentage and
// the speed, the clip's name, the frame caption, a bar with the elapsed and
// the remaining time, and Cancel. It only formats what the engine publishes
// and the session's elapsed clock.
#pragma once

#include <QWidget>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class SessionModel;
namespace ui {
class AnimatedValue;
class ElidedLabel;
}  // namespace ui

// The ring: a faint track and an arc from the top, clockwise, to the
// progress, with the percentage and the speed in its centre.
class ProgressRing : public QWidget {
    Q_OBJECT
  public:
    explicit ProgressRing(QWidget *parent = nullptr);
    void setProgress(double progress, const std::optional<QString> &speed);
    double shownProgress() const;  // where the arc is drawn to now
    QString percentText() const { return percent_; }
    QString speedText() const { return speed_; }
    QSize sizeHint() const override { return {120, 120}; }

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    ui::AnimatedValue *arc_;
    QString percent_;
    QString speed_;
};

class ProcessingScreen : public QWidget {
    Q_OBJECT
  public:
    explicit ProcessingScreen(QWidget *parent = nullptr);
    // waiting: the run has not begun, another job has the core.
    void setProgress(double progress, int frame, int total, const QString &eta, double fps,
                     bool waiting = false);
    // The clip's name without its extension; empty hides the line.
    void setClipName(const QString &name);
    // The elapsed text's seconds; nothing until the run's start was seen.
    void setElapsed(std::optional<double> seconds);
    // Follows the session's elapsed clock.
    void bind(SessionModel &model);

    QPushButton *cancelButton() const { return cancel_; }
    ProgressRing *ring() const { return ring_; }
    QString percentText() const;
    QString clipName() const;
    QString shownClipName() const;  // as drawn, elided to its width
    QString frameCaption() const;
    QString elapsedText() const;  // empty while hidden
    QString etaText() const;

  signals:
    void cancelClicked();

  private:
    ProgressRing *ring_;
    ui::ElidedLabel *name_;
    QLabel *frames_;
    QProgressBar *bar_;
    QLabel *elapsed_;
    QLabel *eta_;
    QPushButton *cancel_;
};
