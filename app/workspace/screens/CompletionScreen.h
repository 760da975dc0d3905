// The main area when a run is done: the check mark, "Done!", the output's
// name, the statistics pills (size, frames, speed, time) and the follow-up
// buttons: show the output in the file manager, denoise another clip, copy
// the output's path. The editor import has no form on this desktop and is
// not offered.
#pragma once

#include <QWidget>
#include <optional>

class DesktopFeedback;
class QLabel;
class QPushButton;
class SessionModel;
struct ProcessingStats;
namespace ui {
class AnimatedValue;
class ElidedLabel;
}  // namespace ui

class CompletionScreen : public QWidget {
    Q_OBJECT
  public:
    explicit CompletionScreen(QWidget *parent = nullptr);
    void setOutput(const QString &path);
    // A warning under the output's name (frames the run replaced); hidden
    // when empty.
    void setNotice(const QString &text);
    QString notice() const;
    bool noticeShown() const;
    void setStats(const std::optional<ProcessingStats> &stats);
    // The check mark grows in with a spring when it turns on.
    void setCheckmarkShown(bool shown);
    // Draws the session's statistics and check mark, and runs its reveal
    // requests and the buttons' actions through `feedback` (may be null).
    void bind(SessionModel &model, DesktopFeedback *feedback);

    QString outputName() const;
    QString outputPath() const { return path_; }
    QStringList pills() const;  // the statistics as shown, in order
    bool checkmarkShown() const;
    double checkmarkScale() const;
    QPushButton *anotherButton() const { return another_; }
    QPushButton *revealButton() const { return reveal_; }
    QPushButton *copyButton() const { return copy_; }

    // Puts the path (not a URL) on the clipboard as plain text.
    static void copyPath(const QString &path);

  signals:
    void denoiseAnotherClicked();
    void revealClicked(const QString &path);
    // "Show in File Manager" found nothing on this desktop to show the file.
    void revealFailed(const QString &path);

  private:
    void refreshPills();

    QString path_;
    QWidget *checkHolder_;
    ui::AnimatedValue *scale_;
    bool checkShown_ = false;
    ui::ElidedLabel *name_;
    QLabel *notice_;
    QWidget *pillRow_;
    QList<QWidget *> pillWidgets_;
    qint64 frames_ = -1;
    double fps_ = 0;
    double elapsed_ = 0;
    bool hasStats_ = false;
    QPushButton *reveal_;
    QPushButton *another_;
    QPushButton *copy_;
};
