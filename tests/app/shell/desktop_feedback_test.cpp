/*
 * Drives DBusDesktopFeedback against fake notification, file manager and launcher services on a
 * private message bus. Each test builds a Desktop, gives its app connection to a feedback object,
 * and then works through a DenoiseEngine or calls the feedback directly. The fakes record what
 * reaches them over the bus in lists, and because delivery is asynchronous the tests wait on those
 * lists before reading them. The last test turns to the cases where no service is registered or
 * the bus connection never opened.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>

#include "app/engine/DenoiseEngine.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "app/shell/DBusDesktopFeedback.h"
#include "tests/app/shell/private_bus.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// The desktop's services, faked on a private bus.
struct Desktop {
    // Declared first and so destroyed last, after the fakes and the connections that use it.
    PrivateBus bus;
    // QDBusConnection has no default constructor, so both handles start on a name that was never
    // connected. They stay disconnected if the bus fails to start, which is why tests assert
    // bus.ok() first.
    QDBusConnection services{QStringLiteral("none")};
    QDBusConnection app{QStringLiteral("none")};
    FakeNotifications notifications;
    FakeFileManager fileManager;
    LauncherListener launcher;

    explicit Desktop(bool withServices) {
        ensure_qt_app();
        if (!bus.ok()) return;
        services = bus.connect(QStringLiteral("services"));
        app = bus.connect(QStringLiteral("app"));
        if (!withServices) return;
        // Each object is registered before its service name, so a caller that sees the name finds
        // the object already answering.
        services.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                QDBusConnection::ExportAllSlots);
        services.registerService(QStringLiteral("org.freedesktop.Notifications"));
        services.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                QDBusConnection::ExportAllSlots);
        services.registerService(QStringLiteral("org.freedesktop.FileManager1"));
        launcher.listen(services);
    }
};

}  // namespace

TEST(DBusDesktopFeedback, EngineRunReachesTheDesktopServices) {
    Desktop desk(true);
    ASSERT_TRUE(desk.bus.ok());
    ASSERT_TRUE(desk.app.isConnected());
    DBusDesktopFeedback feedback(desk.app);

    TempDir dir;
    FakeCore core;
    core.frames = 60;
    core.msPerFrame = 1;
    // The core stops at frame 30 of 60, so the run is held at about half and its progress can be
    // observed before the run ends.
    core.pauseAtFrame = 30;
    Preferences prefs(QString::fromStdString(dir.file("p.ini")));
    ErrorLogger logger(QString::fromStdString(dir.file("logs")));
    EngineServices s;
    s.core = core.api();
    // The engine receives bare pointers to these locals. They are declared before it and therefore
    // outlive it.
    s.preferences = &prefs;
    s.feedback = &feedback;
    s.logger = &logger;
    DenoiseEngine engine(std::move(s));
    JobSpec spec;
    spec.inputPath = QString::fromStdString(dir.file("in.mov"));
    spec.outputPath = QString::fromStdString(dir.file("clip_denoised.mov"));
    ASSERT_TRUE(engine.startSingleRun(spec));
    // Halfway the launcher shows the run's progress.
    ASSERT_TRUE(wait_until([&] {
        return !desk.launcher.updates.isEmpty() &&
               desk.launcher.updates.last().props.value("progress-visible").toBool();
    }));
    ASSERT_TRUE(core.waitForPaused());
    core.release();

    ASSERT_TRUE(wait_until([&] { return desk.notifications.calls.size() == 1; }));
    // This refers into the fake's own list, so its checks are finished before the next wait lets
    // more messages in.
    const FakeNotifications::Call &n = desk.notifications.calls[0];
    EXPECT_EQ(n.summary, "Denoise Complete");
    EXPECT_EQ(n.body, "clip_denoised.mov is ready.");
    EXPECT_EQ(n.app, "Calmgrain");
    EXPECT_TRUE(n.hints.value("suppress-sound").toBool());
    // By the notification specification, -1 leaves the expiry time to the server.
    EXPECT_EQ(n.timeout, -1);

    // The launcher showed the run's progress and then cleared it.
    ASSERT_TRUE(wait_until([&] {
        return !desk.launcher.updates.isEmpty() &&
               !desk.launcher.updates.last().props.value("progress-visible").toBool();
    }));
    // Only visible updates have their progress checked, and `shown` makes sure that there was at
    // least one, or the loop could pass without testing a value.
    bool shown = false;
    for (const auto &u : desk.launcher.updates) {
        EXPECT_EQ(u.app, "application://calmgrain.desktop");
        if (u.props.value("progress-visible").toBool()) {
            shown = true;
            const double p = u.props.value("progress").toDouble();
            EXPECT_TRUE(p >= 0.01 && p <= 0.99) << p;
        }
    }
    EXPECT_TRUE(shown);

    EXPECT_TRUE(feedback.reveal(spec.outputPath));
    ASSERT_TRUE(wait_until([&] { return desk.fileManager.shown.size() == 1; }));
    EXPECT_EQ(desk.fileManager.shown[0],
              QStringList{QUrl::fromLocalFile(spec.outputPath).toString()});
}

TEST(DBusDesktopFeedback, FailureNotificationText) {
    Desktop desk(true);
    ASSERT_TRUE(desk.bus.ok());
    DBusDesktopFeedback feedback(desk.app);
    TempDir dir;
    Preferences prefs(QString::fromStdString(dir.file("p.ini")));
    EngineServices s;
    s.preferences = &prefs;
    s.feedback = &feedback;
    DenoiseEngine engine(std::move(s));
    // The engine has no core here; the completion is reported by hand, with false selecting the
    // failure text.
    engine.notifyCompletion(false, "clip_denoised.mov", 1);
    ASSERT_TRUE(wait_until([&] { return desk.notifications.calls.size() == 1; }));
    EXPECT_EQ(desk.notifications.calls[0].summary, "Denoise Failed");
    EXPECT_EQ(desk.notifications.calls[0].body, "clip_denoised.mov could not be processed.");
}

TEST(DBusDesktopFeedback, AbsentServicesAreSkipped) {
    Desktop desk(false);
    ASSERT_TRUE(desk.bus.ok());
    QDBusConnection gone = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/calmgrain-bus"), QStringLiteral("gone"));
    ASSERT_FALSE(gone.isConnected());
    // Two kinds of absence: a live bus on which nobody offers the services, and a connection with
    // no bus behind it.
    for (QDBusConnection *bus : {&desk.app, &gone}) {
        DBusDesktopFeedback feedback(*bus);
        feedback.playSound(DesktopFeedback::Sound::Success);
        feedback.playSound(DesktopFeedback::Sound::Failure);
        feedback.setProgressBadge(40);
        feedback.clearProgressBadge();
        feedback.postNotification("id", "Denoise Complete", "x is ready.");
        // No file manager and no desktop opener: the caller hears so.
        EXPECT_FALSE(feedback.reveal("/tmp/x.mov"));
        feedback.openUrl(QUrl("https://127.0.0.1/"));
        // Lets events left queued by the calls run while the feedback object still exists.
        QCoreApplication::processEvents();
    }
    // Qt keeps a named connection in its own table until it is removed by name.
    QDBusConnection::disconnectFromBus(QStringLiteral("gone"));
    EXPECT_FALSE(
        desk.app.interface()->isServiceRegistered("org.freedesktop.Notifications").value());
}
