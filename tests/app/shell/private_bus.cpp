/*
 * Runs a session bus in a child process for tests, and records the notifications, file manager
 * calls and launcher signals sent over it. The constructor writes a config, starts the child and
 * reads the bus address from its output; a failure on the way returns early and leaves the address
 * empty, which ok() reports. Connections are made after that, and the destructor drops them before
 * it ends the child.
 */
#include "tests/app/shell/private_bus.h"

#include <QFile>

namespace testkit {

PrivateBus::PrivateBus() {
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                           "<listen>unix:dir=%1</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                           "</policy></busconfig>\n")
                .arg(dir_.path())
                .toUtf8());
    // Closing flushes the config to disk before the child reads it.
    f.close();
    // The session lives while its child reads standard input: closing it (or
    // this process ending) ends the bus.
    session_.start(
        QStringLiteral("dbus-run-session"),
        {QStringLiteral("--config-file=") + config, QStringLiteral("--"), QStringLiteral("sh"),
         QStringLiteral("-c"), QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat")});
    if (!session_.waitForStarted(20000)) return;
    // readLine would hand back part of the address if called before its newline had arrived.
    while (!session_.canReadLine())
        if (!session_.waitForReadyRead(20000)) return;
    address_ = QString::fromUtf8(session_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    // Qt keeps a named connection registered until it is disconnected by name, hence the list.
    for (const QString &n : names_) QDBusConnection::disconnectFromBus(n);
    if (session_.state() != QProcess::NotRunning) {
        // End of input makes cat exit; kill is for a child still running after 20 seconds.
        session_.closeWriteChannel();
        if (!session_.waitForFinished(20000)) {
            session_.kill();
            session_.waitForFinished(5000);
        }
    }
}

QDBusConnection PrivateBus::connect(const QString &name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
}

uint FakeNotifications::Notify(const QString &app, uint replaces, const QString &icon,
                               const QString &summary, const QString &body,
                               const QStringList &actions, const QVariantMap &hints, int timeout) {
    calls.append({app, icon, summary, body, replaces, actions, hints, timeout});
    // Ids count from 1, so the first call gets 1. A call that replaces another still gets a new
    // id.
    return static_cast<uint>(calls.size());
}

void FakeFileManager::ShowItems(const QStringList &uris, const QString &) {
    shown.append(uris);
}

bool LauncherListener::listen(QDBusConnection &bus) {
    // An empty service and path match signals from any sender and object.
    return bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                       QStringLiteral("Update"), this, SLOT(onUpdate(QString, QVariantMap)));
}

void LauncherListener::onUpdate(const QString &app, const QVariantMap &props) {
    updates.append({app, props});
}

}  // namespace testkit
