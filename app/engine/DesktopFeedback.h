// What the engine and the shell ask of the desktop: a completion sound, the
// launcher's progress badge, a notification, showing a file in the file
// manager and opening an address. The shell supplies the desktop's own
// services; a missing service is skipped silently, so every call is
// fire-and-forget and only showing a file reports whether anything could.
#pragma once

#include <QString>
#include <QUrl>

class DesktopFeedback {
  public:
    enum class Sound { Success, Failure };

    virtual ~DesktopFeedback() = default;

    virtual void playSound(Sound sound) = 0;
    // A run's percentage (1 to 99) on the launcher entry.
    virtual void setProgressBadge(int percent) = 0;
    virtual void clearProgressBadge() = 0;
    // A notification shown at once, without sound.
    virtual void postNotification(const QString &identifier, const QString &title,
                                  const QString &body) = 0;
    // Shows the file selected in the file manager; false when nothing on
    // this desktop can show it (the caller tells the user where it is).
    virtual bool reveal(const QString &path) = 0;
    virtual void openUrl(const QUrl &url) = 0;
};

// Feedback that goes nowhere: for engines that run without a desktop.
class NoDesktopFeedback final : public DesktopFeedback {
  public:
    void playSound(Sound) override {}
    void setProgressBadge(int) override {}
    void clearProgressBadge() override {}
    void postNotification(const QString &, const QString &, const QString &) override {}
    bool reveal(const QString &) override { return false; }
    void openUrl(const QUrl &) override {}
};
