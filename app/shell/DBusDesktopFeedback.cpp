/*
 * Sends desktop feedback as messages on one D-Bus connection and plays event sounds through a
 * libcanberra context created on first use. Badge updates, notifications and file manager requests
 * are sent off without reading an answer. Only the lookup in serviceAvailable blocks, and reveal
 * uses it to choose between the file manager and the folder opener.
 */
#include "app/shell/DBusDesktopFeedback.h"

#include <canberra.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>

namespace {

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");
const QString kLauncherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
const QString kLauncherPath = QStringLiteral("/com/canonical/unity/launcherentry/calmgrain");

// The desktop opener needs the GUI application; without one there is no desktop.
bool haveGui() {
    // The cast also gives null when no application object exists at all.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

}  // namespace

DBusDesktopFeedback::DBusDesktopFeedback(const QDBusConnection &bus) : bus_(bus) {}

DBusDesktopFeedback::~DBusDesktopFeedback() {
    // Null when no sound was ever asked for or the context could not be created.
    if (sound_) ca_context_destroy(sound_);
}

const char *DBusDesktopFeedback::soundEvent(Sound sound) {
    return sound == Sound::Success ? "complete" : "dialog-error";
}

void DBusDesktopFeedback::playSound(Sound sound) {
    if (!soundTried_) {
        // Set before the attempt, so creation is tried only once; after a failure later calls stop
        // at the null check below.
        soundTried_ = true;
        if (ca_context_create(&sound_) != CA_SUCCESS) {
            sound_ = nullptr;
        } else {
            // Only through the sound server: the raw device fallback prints
            // errors of its own on machines without sound.
            ca_context_set_driver(sound_, "pulse");
            // The nullptr ends the variadic list of property names and values; leaving it out
            // would make the library read past the arguments.
            ca_context_change_props(sound_, CA_PROP_APPLICATION_NAME, "Calmgrain",
                                    CA_PROP_APPLICATION_ID, "calmgrain", nullptr);
        }
    }
    if (!sound_) return;
    // No sound server or no such sound in the theme: nothing is heard.
    ca_context_play(sound_, 0, CA_PROP_EVENT_ID, soundEvent(sound), CA_PROP_MEDIA_ROLE, "event",
                    nullptr);
}

void DBusDesktopFeedback::sendLauncherUpdate(double progress, bool visible) {
    if (!bus_.isConnected()) return;
    // A signal is a broadcast with no addressee, so a desktop without a launcher listening simply
    // ignores it.
    QDBusMessage signal =
        QDBusMessage::createSignal(kLauncherPath, kLauncherInterface, QStringLiteral("Update"));
    QVariantMap props;
    props.insert(QStringLiteral("progress"), progress);
    props.insert(QStringLiteral("progress-visible"), visible);
    signal << QStringLiteral("application://") + QLatin1String(kDesktopEntry) << props;
    bus_.send(signal);
}

void DBusDesktopFeedback::setProgressBadge(int percent) {
    // The launcher takes a fraction: 45 percent is sent as 0.45.
    sendLauncherUpdate(percent / 100.0, true);
}

void DBusDesktopFeedback::clearProgressBadge() {
    sendLauncherUpdate(0.0, false);
}

void DBusDesktopFeedback::postNotification(const QString &identifier, const QString &title,
                                           const QString &body) {
    if (!bus_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kNotifications, QStringLiteral("/org/freedesktop/Notifications"), kNotifications,
        QStringLiteral("Notify"));
    QVariantMap hints;
    // Asks the notification server to stay silent; sounds have their own path in playSound.
    hints.insert(QStringLiteral("suppress-sound"), true);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("calmgrain"));
    // Only extra data for the server: it does not make a later notification with the same
    // identifier replace an earlier one.
    hints.insert(QStringLiteral("x-calmgrain-id"), identifier);
    // Order and types must match the Notify call, so the 0 is unsigned. It asks for a new
    // notification rather than replacing one; the empty string is the icon, the empty list the
    // actions, and -1 leaves the display time to the server.
    call << QStringLiteral("Calmgrain") << 0u << QString() << title << body << QStringList()
         << hints << -1;
    // The reply (or the error of an absent service) is not waited for.
    bus_.asyncCall(call);
}

bool DBusDesktopFeedback::serviceAvailable(const QString &name) const {
    if (!bus_.isConnected() || !bus_.interface()) return false;
    // A running service answers this at once. Otherwise one that the bus can start on demand also
    // counts, since calling it starts it.
    if (bus_.interface()->isServiceRegistered(name).value()) return true;
    QDBusMessage list = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
    // Blocks the caller for up to 5 seconds; an error or a timeout counts as not available.
    const QDBusReply<QStringList> names = bus_.call(list, QDBus::Block, 5000);
    return names.isValid() && names.value().contains(name);
}

bool DBusDesktopFeedback::reveal(const QString &path) {
    // The file manager interface takes URIs, not paths, so the path is made absolute and later
    // percent-encoded.
    const QUrl file = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    if (serviceAvailable(kFileManager)) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            kFileManager, QStringLiteral("/org/freedesktop/FileManager1"), kFileManager,
            QStringLiteral("ShowItems"));
        call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
        bus_.asyncCall(call);
        // Means that the request was sent, not that a window has opened.
        return true;
    }
    // The desktop's opener shows the folder; without one nothing can.
    return haveGui() &&
           QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

void DBusDesktopFeedback::openUrl(const QUrl &url) {
    // Without a GUI application the request is dropped silently.
    if (haveGui()) QDesktopServices::openUrl(url);
}
