// Desktop feedback through the freedesktop services on the session bus:
// notifications (org.freedesktop.Notifications), the launcher's progress
// (com.canonical.Unity.LauncherEntry), showing a file
// (org.freedesktop.FileManager1, else the file's folder through the desktop's
// opener) and event sounds through libcanberra. A service that is not there
// is skipped without a message; nothing here waits for a reply.
#pragma once

#include <QDBusConnection>
#include <QString>

#include "app/engine/DesktopFeedback.h"

struct ca_context;

class DBusDesktopFeedback final : public DesktopFeedback {
  public:
    static constexpr const char *kDesktopEntry = "calmgrain.desktop";

    explicit DBusDesktopFeedback(const QDBusConnection &bus = QDBusConnection::sessionBus());
    ~DBusDesktopFeedback() override;
    DBusDesktopFeedback(const DBusDesktopFeedback &) = delete;
    DBusDesktopFeedback &operator=(const DBusDesktopFeedback &) = delete;

    void playSound(Sound sound) override;
    void setProgressBadge(int percent) override;
    void clearProgressBadge() override;
    void postNotification(const QString &identifier, const QString &title,
                          const QString &body) override;
    bool reveal(const QString &path) override;
    void openUrl(const QUrl &url) override;

    // The sound theme's event for a completion sound.
    static const char *soundEvent(Sound sound);

  private:
    void sendLauncherUpdate(double progress, bool visible);
    bool serviceAvailable(const QString &name) const;

    QDBusConnection bus_;
    ca_context *sound_ = nullptr;
    bool soundTried_ = false;
};
