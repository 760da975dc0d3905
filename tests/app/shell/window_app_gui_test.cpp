// The real program's window end to end: an Xvfb server of its own, the
// program started with its data folders in a temporary HOME, the consent
// sheet met after the splash and closed, a new tab opened and the program
// quit through the menus' keys, then its log, preferences and snapshot
// folder looked at.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

bool run(const QString &program, const QStringList &args, const QProcessEnvironment &env,
         QString *out = nullptr, int timeoutMs = 60000) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

TEST(WindowApp, OpensATabThroughTheMenusAndQuits) {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xvfb.isEmpty() || xdotool.isEmpty()) GTEST_SKIP() << "Xvfb or xdotool missing";

    QProcess server;
    server.start(xvfb, {"-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForStarted(30000));
    QString number;
    while (!number.contains('\n') && server.waitForReadyRead(30000))
        number += QString::fromUtf8(server.readAll());
    ASSERT_FALSE(number.trimmed().isEmpty());
    const QString display = ":" + number.trimmed();

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *k : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                          "WAYLAND_DISPLAY"})
        env.remove(k);
    env.insert("HOME", home.path());
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Onboarding was seen at an earlier start; the consent sheet was not, so
    // it comes up once the splash has gone.
    QDir().mkpath(home.filePath(".config/Calmgrain"));
    {
        QFile ini(home.filePath(".config/Calmgrain/Calmgrain.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[General]\nonboardingShown=true\n");
    }

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(CG_BINARY_DIR "/calmgrain"), {});
    ASSERT_TRUE(app.waitForStarted(30000));

    QString window;
    ASSERT_TRUE(run(xdotool, {"search", "--sync", "--onlyvisible", "--name", "^Calmgrain$"}, env,
                    &window, 60000));
    window = window.section('\n', 0, 0);
    ASSERT_FALSE(window.isEmpty());
    QString sheet;
    ASSERT_TRUE(
        run(xdotool,
            {"search", "--sync", "--onlyvisible", "--name", "^Help Improve Calmgrain Denoising$"},
            env, &sheet, 60000));
    sheet = sheet.section('\n', 0, 0);
    ASSERT_TRUE(run(xdotool, {"windowfocus", "--sync", sheet}, env));
    ASSERT_TRUE(run(xdotool, {"key", "Escape"}, env));  // closed without an answer
    ASSERT_TRUE(run(xdotool, {"windowfocus", "--sync", window}, env));
    ASSERT_TRUE(run(xdotool, {"key", "ctrl+t"}, env));
    ASSERT_TRUE(run(xdotool, {"key", "ctrl+q"}, env));

    ASSERT_TRUE(app.waitForFinished(60000)) << "the program did not quit";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);

    QFile log(home.filePath(".local/state/Calmgrain/calmgrain.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains("[INFO] app/shell/ShellApp.cpp:")) << text.toStdString();
    EXPECT_TRUE(text.contains(" launched")) << text.toStdString();
    const QDir sessions(home.filePath(".local/share/Calmgrain/Sessions"));
    EXPECT_TRUE(sessions.exists());
    // A normal quit leaves nothing to offer for recovery at the next start.
    EXPECT_TRUE(sessions.entryList({"*.json"}, QDir::Files).isEmpty());
    QFile ini(home.filePath(".config/Calmgrain/Calmgrain.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QString prefs = QString::fromUtf8(ini.readAll());
    EXPECT_TRUE(prefs.contains("trainingDataConsentShown=true")) << prefs.toStdString();
    EXPECT_FALSE(prefs.contains("trainingDataConsent=")) << prefs.toStdString();

    server.terminate();
    server.waitForFinished(30000);
}
