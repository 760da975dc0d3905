// The first thing the window shows: a dark panel with the program's mark, a
// subtitle, a progress bar and a status line, running a short timed sequence
// of at least two seconds that fades the panel out and then reports that it
// has finished. It loads nothing itself.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

class QVariantAnimation;

class SplashView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kPanelWidth = 520;
    static constexpr int kPanelHeight = 360;
    static constexpr int kMinimumMs = 2000;

    explicit SplashView(std::function<void()> onFinished, QWidget *parent = nullptr);
    ~SplashView() override;

    double progress() const { return progress_; }
    QString statusText() const { return statusText_; }
    // The line under the name: what the program does.
    static QString subtitle();
    double opacity() const { return opacity_; }
    bool isRunning() const { return step_ > 0 && !finished_; }
    bool isFinished() const { return finished_; }
    // Where the panel is drawn, centred in the widget.
    QRect panelRect() const;

    // Starts the sequence (the first show does this); a second call does
    // nothing.
    void start();
    // Ends every remaining wait at once: the rest of the sequence follows in
    // quick succession and onFinished is still called, once.
    void cancel();

    QSize sizeHint() const override { return {kPanelWidth, kPanelHeight}; }

  protected:
    void showEvent(QShowEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

  private:
    void runStep();
    void wait(int ms);
    void animateTo(double *field, double to, int ms, bool easeOut);

    std::function<void()> onFinished_;
    double progress_ = 0.0;
    QString statusText_;
    double opacity_ = 1.0;
    int step_ = 0;
    bool finished_ = false;
    bool cancelled_ = false;
    QElapsedTimer clock_;
    QTimer wait_;
    QPointer<QVariantAnimation> progressAnim_;
    QPointer<QVariantAnimation> opacityAnim_;
};
