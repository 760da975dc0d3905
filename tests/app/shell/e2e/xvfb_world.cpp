/*
 * Starts a private X server and builds a single QApplication on it for window tests, then saves
 * and checks pictures of widgets. The first call to xvfbWorld() forks the server, reads its
 * display number through a pipe, and sets the environment before Qt is constructed. Later calls
 * return the same object, whether or not that setup succeeded. shoot() relies on a QApplication
 * already existing.
 */
#include "tests/app/shell/e2e/xvfb_world.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QImage>
#include <QSet>
#include <QWidget>

#include "accel/accel_bridge.h"
#include "app/engine/Preferences.h"
#include "app/ui/Theme.h"

namespace testkit {

namespace {

// An X server on a free display, started once per test program and stopped
// (by its process id) when the program ends.
struct Server {
    pid_t pid = -1;
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    QString start() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return {};
        int fds[2];
        if (pipe(fds) != 0) return {};
        pid = fork();
        if (pid == 0) {
            // The server goes with the test program, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The write end stays open across exec, since pipe() sets no close-on-exec flag; the
            // server needs it for -displayfd.
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
                  "-nolisten", "tcp", static_cast<char *>(nullptr));
            // A failed exec ends here without running the exit handlers copied from the parent.
            // The pipe then closes and start() returns an empty string.
            _exit(127);
        }
        // The parent must drop its own write end, or the read below would never see end of file if
        // the server died early.
        close(fds[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return {};
        // A reply of "99" and a newline becomes ":99".
        return QStringLiteral(":") + QString::fromStdString(number);
    }
};

}  // namespace

XvfbWorld &xvfbWorld() {
    static Server server;
    static XvfbWorld w;
    static bool once = [] {
        w.display = server.start();
        // Leaves ready false and app null, with the environment untouched.
        if (w.display.isEmpty()) return false;
        const QString h = w.home.path();
        qputenv("HOME", h.toUtf8());
        for (const char *v :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            qputenv(v, (h + "/" + v).toUtf8());
        qputenv("DISPLAY", w.display.toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        // As the program's entry does before anything else.
        accel_install_bridge();
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char name[] = "calmgrain";
        static char *argv[] = {name, nullptr};
        w.app = new QApplication(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Calmgrain"));
        ui::theme::applyToApplication();
        Preferences::shared().setOnboardingShown(true);
        Preferences::shared().setTrainingDataConsentShown(true);
        w.ready = true;
        return true;
    }();
    (void)once;
    return w;
}

void shoot(QWidget *w, const QString &name) {
    const QString dir = QStringLiteral(CG_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    const QImage img = w->grab().toImage();
    const QString path = dir + "/" + name + ".png";
    // A fatal failure leaves only this function; the calling test goes on.
    ASSERT_TRUE(img.save(path)) << path.toStdString();
    EXPECT_EQ(img.width(), int(w->width() * img.devicePixelRatio())) << name.toStdString();
    EXPECT_EQ(img.height(), int(w->height() * img.devicePixelRatio())) << name.toStdString();
    QSet<QRgb> colours;
    // Samples every seventh pixel each way: a 70 by 70 image gives 100 samples.
    for (int y = 0; y < img.height(); y += 7)
        for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << name.toStdString() << " looks blank";
}

}  // namespace testkit
