// A private D-Bus session bus for one test (dbus-run-session with a config
// that starts no services), and fakes of the desktop services that record
// what they are sent.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

namespace testkit {

class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool ok() const { return !address_.isEmpty(); }
    QString address() const { return address_; }
    // A new connection to the bus under its own name.
    QDBusConnection connect(const QString &name);

  private:
    QTemporaryDir dir_;
    QProcess session_;
    QString address_;
    QStringList names_;
};

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    struct Call {
        QString app, icon, summary, body;
        uint replaces;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    QList<Call> calls;

  public slots:
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints,
                int timeout);
};

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    QList<QStringList> shown;

  public slots:
    void ShowItems(const QStringList &uris, const QString &startupId);
};

// Listens for the launcher entry's Update signals.
class LauncherListener : public QObject {
    Q_OBJECT

  public:
    struct Update {
        QString app;
        QVariantMap props;
    };
    QList<Update> updates;

    bool listen(QDBusConnection &bus);

  public slots:
    void onUpdate(const QString &app, const QVariantMap &props);
};

}  // namespace testkit
