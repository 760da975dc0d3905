// The real program on a real desktop: an X server with two screens, 1366x768
// and 1920x1080, each run by the openbox window manager, the program started
// as a user starts it (from a terminal with a clip, from the file manager's
// "Open With", bare) with its data folders in a fresh HOME, and driven only
// from outside: through the window manager, the mouse and keys (xdotool), a
// drag from another program, and screenshots of what is on the screen. What
// the program did is read from its own session snapshot, which it saves
// every few seconds. The screenshots go to <build>/screens/desktop_*.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDrag>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <memory>
#include <optional>

#include "tests/fixtures/app/SoundClip.h"
#include "tests/fixtures/app/qt_app.h"

namespace {

const QString kProgram = QStringLiteral(CG_BINARY_DIR "/calmgrain");
const QSize kLaptop(1366, 768), kDesk(1920, 1080);

struct Ran {
    bool ok = false;
    QString out;
};

// `quiet`: the program's output goes nowhere, for programs that leave a
// child behind that would otherwise write into a closed pipe.
Ran run(const QString &program, const QStringList &args, const QProcessEnvironment &env,
        int timeoutMs = 30000, bool quiet = false) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (quiet) {
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
    }
    p.start(program, args);
    Ran r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    if (!quiet) r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return r;
}

// The X server and a window manager on each of its screens, started once
// for the test program and stopped with it.
struct Desktop {
    QProcess server;
    std::vector<std::unique_ptr<QProcess>> managers;
    QString display;  // ":N"
    QApplication *app = nullptr;
    bool ready = false;

    QString screen(int n) const { return display + "." + QString::number(n); }
    QProcessEnvironment env(int screenNumber) const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", screen(screenNumber));
        return e;
    }
    ~Desktop() {
        for (auto &m : managers) {
            m->terminate();
            m->waitForFinished(10000);
        }
        server.terminate();
        server.waitForFinished(10000);
    }
};

Desktop &desktop() {
    static Desktop d;
    static bool once = [] {
        for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "ffmpeg"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) return false;
        d.server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1366x768x24", "-screen", "1",
                                "1920x1080x24", "-nolisten", "tcp"});
        if (!d.server.waitForStarted(30000)) return false;
        QString number;
        while (!number.contains('\n') && d.server.waitForReadyRead(30000))
            number += QString::fromUtf8(d.server.readAll());
        if (number.trimmed().isEmpty()) return false;
        d.display = ":" + number.trimmed();
        for (int s = 0; s < 2; ++s) {
            auto wm = std::make_unique<QProcess>();
            wm->setProcessEnvironment(d.env(s));
            wm->start("openbox", {"--sm-disable"});
            if (!wm->waitForStarted(30000)) return false;
            d.managers.push_back(std::move(wm));
            // The manager is up once it names itself on the root window (no
            // event loop yet: the application is made below).
            bool managed = false;
            for (int i = 0; i < 300 && !managed; ++i) {
                const Ran r = run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, d.env(s));
                managed = r.ok && r.out.contains("window id");
                if (!managed) QThread::msleep(100);
            }
            if (!managed) return false;
        }
        // This program's own windows (the drag source) live on the first screen.
        qputenv("DISPLAY", d.screen(0).toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "desktop-test";
        static char *argv[] = {name, nullptr};
        d.app = new QApplication(argc, argv);
        d.ready = true;
        return true;
    }();
    (void)once;
    return d;
}

QString makeClip(const QString &dir, const QString &name, int frames) {
    const QString path = dir + "/" + name;
    QProcess p;
    p.start(CG_BINARY_DIR "/make_sample_clip",
            {path, "--frames", QString::number(frames), "--size", "640x360"});
    EXPECT_TRUE(p.waitForFinished(120000) && p.exitCode() == 0);
    return path;
}

// A picture of one screen, kept as <build>/screens/<name>.png.
QImage screenshot(int screenNumber, const QString &name) {
    const QSize size = screenNumber == 0 ? kLaptop : kDesk;
    const QString dir = QStringLiteral(CG_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    const Ran r = run("ffmpeg",
                      {"-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                       QString("%1x%2").arg(size.width()).arg(size.height()), "-i",
                       desktop().screen(screenNumber), "-frames:v", "1", path},
                      desktop().env(screenNumber), 60000);
    EXPECT_TRUE(r.ok) << name.toStdString();
    QImage img(path);
    EXPECT_EQ(img.size(), size) << name.toStdString();
    QSet<QRgb> colours;
    for (int y = 0; y < img.height(); y += 7)
        for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << name.toStdString() << " looks blank";
    return img;
}

// A window's inside (without the manager's frame), on the screen.
QRect windowRect(const QProcessEnvironment &env, const QString &id) {
    const Ran r = run("xwininfo", {"-id", id}, env);
    auto field = [&](const QString &key) {
        return r.out.section(key, 1).section('\n', 0, 0).trimmed().toInt();
    };
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
            field("Height:")};
}

// The program as a user runs it, with a home folder of its own. The first
// start's sheets were seen at an earlier start.
class Program {
  public:
    // `firstStart`: an account that has never run the program, without even
    // a Videos folder.
    explicit Program(int screenNumber, bool firstStart = false) {
        env_ = desktop().env(screenNumber);
        for (const char *k : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                              "XDG_CACHE_HOME", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env_.remove(k);
        env_.insert("HOME", home_.path());
        if (firstStart) return;
        QDir().mkpath(home_.filePath(".config/Calmgrain"));
        QFile ini(home_.filePath(".config/Calmgrain/Calmgrain.ini"));
        if (ini.open(QIODevice::WriteOnly))
            ini.write("[General]\nonboardingShown=true\ntrainingDataConsentShown=true\n");
        // Outputs go to the Videos folder, which a desktop account has.
        QDir().mkpath(home_.filePath("Videos"));
    }
    ~Program() { stop(); }

    const QProcessEnvironment &env() const { return env_; }
    QString home(const QString &rel) const { return home_.filePath(rel); }

    void start(const QStringList &args = {}) {
        window_.clear();
        process_ = std::make_unique<QProcess>();
        process_->setProcessEnvironment(env_);
        process_->start(kProgram, args);
        ASSERT_TRUE(process_->waitForStarted(30000));
    }
    // Quits through the program's own Quit key and waits for it to end.
    bool quit() {
        if (!process_ || process_->state() == QProcess::NotRunning) return true;
        xdo({"windowactivate", "--sync", window()});
        xdo({"key", "ctrl+q"});
        return process_->waitForFinished(60000);
    }
    void stop() {
        if (!process_ || process_->state() == QProcess::NotRunning) return;
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished();
        }
    }

    Ran xdo(const QStringList &args) const { return run("xdotool", args, env_); }
    bool running() const { return process_ && process_->state() != QProcess::NotRunning; }
    bool waitForEnd(int timeoutMs) { return !process_ || process_->waitForFinished(timeoutMs); }
    // Whether the program still runs, how it ended, and the end of what it
    // printed: said with a failure, since a screen alone cannot tell a
    // crash from a hang.
    std::string report() {
        if (!process_) return "not started";
        QString s;
        if (process_->state() == QProcess::NotRunning)
            s = process_->exitStatus() == QProcess::CrashExit
                    ? QString("the program crashed (%1)").arg(process_->exitCode())
                    : QString("the program ended with status %1").arg(process_->exitCode());
        else
            s = "the program is still running";
        const QString err = QString::fromUtf8(process_->readAllStandardError());
        return (s + "; its last words:\n" + err.right(3000)).toStdString();
    }

    // The first shown window whose title matches `pattern` (a regular
    // expression), waited for; empty when none came.
    QString waitForWindow(const QString &pattern, int timeoutMs = 60000) const {
        QString id;
        testkit::wait_until(
            [&] {
                id = xdo({"search", "--onlyvisible", "--name", pattern}).out.section('\n', 0, 0);
                return !id.isEmpty();
            },
            timeoutMs);
        return id;
    }
    bool windowGone(const QString &pattern, int timeoutMs = 30000) const {
        return testkit::wait_until(
            [&] {
                return xdo({"search", "--onlyvisible", "--name", pattern}).out.isEmpty();
            },
            timeoutMs);
    }
    // Keys typed into the main window.
    void keys(const QStringList &keys) {
        xdo({"windowactivate", "--sync", window()});
        for (const QString &k : keys) xdo({"key", "--clearmodifiers", k});
    }

    // The main window's id (its title starts with "Calmgrain" or a run's
    // percentage ahead of "— Calmgrain").
    QString window() {
        if (!window_.isEmpty()) return window_;
        // Not a sheet of its own ("Welcome to Calmgrain").
        const Ran r = run("xdotool",
                          {"search", "--sync", "--onlyvisible", "--name",
                           QString::fromUtf8("^(Calmgrain|.* \u2014 Calmgrain)$")},
                          env_, 60000);
        window_ = r.out.section('\n', 0, 0);
        return window_;
    }
    QString title() { return xdo({"getwindowname", window()}).out; }
    QRect clientRect() { return windowRect(env_, window()); }

    // The tabs' saved state (first tab found), as the program wrote it.
    std::optional<QJsonObject> snapshot() const {
        const QDir dir(home_.filePath(".local/share/Calmgrain/Sessions"));
        for (const QString &f : dir.entryList({"*.json"}, QDir::Files)) {
            QFile file(dir.filePath(f));
            if (file.open(QIODevice::ReadOnly))
                return QJsonDocument::fromJson(file.readAll()).object();
        }
        return std::nullopt;
    }
    // The window is up and its splash has gone (it runs at least 2 s and
    // fades for half a second).
    bool waitForTabs() {
        if (window().isEmpty()) return false;
        QElapsedTimer shown;
        shown.start();
        testkit::wait_until([&] { return shown.elapsed() > 4000; }, 10000);
        return true;
    }
    bool waitForInput(const QString &clip, int timeoutMs = 60000) {
        return testkit::wait_until(
            [&] {
                const auto s = snapshot();
                return s && s->value("inputPath").toString() == clip;
            },
            timeoutMs);
    }

  private:
    QTemporaryDir home_;
    QProcessEnvironment env_;
    std::unique_ptr<QProcess> process_;
    QString window_;
};

// The widest run of the sidebar's filled Denoise button (the accent blue)
// inside `area`: its centre, or nothing when it is not on the screen.
std::optional<QPoint> denoiseButton(const QImage &img, const QRect &area) {
    const QColor accent(0x0a, 0x84, 0xff);
    auto isAccent = [&](QRgb p) {
        return std::abs(qRed(p) - accent.red()) < 12 && std::abs(qGreen(p) - accent.green()) < 12 &&
               std::abs(qBlue(p) - accent.blue()) < 12;
    };
    std::optional<QPoint> best;
    int bestRun = 0;
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        int run = 0;
        for (int x = r.left(); x <= r.right(); ++x) {
            run = isAccent(img.pixel(x, y)) ? run + 1 : 0;
            if (run > bestRun) {
                bestRun = run;
                best = QPoint(x - run / 2, y);
            }
        }
    }
    if (bestRun < 200) return std::nullopt;  // the button spans the sidebar
    return best;
}

class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!desktop().ready)
            GTEST_SKIP() << "Xvfb, openbox, xdotool, xwininfo, xprop or ffmpeg missing";
        ASSERT_TRUE(clips.isValid());
    }
    QTemporaryDir clips;
};

// `calmgrain clip.mov` on a laptop screen: the clip is open, the window fits
// the screen; resized to the screen through the window manager (and then
// maximised by a double click on its title bar) the sidebar's Denoise and
// Add to Queue are on screen and work, and a run's progress shows in the
// window's title.
TEST_F(DesktopTest, ClipFromTheCommandLineOnA1366x768Screen) {
    const QString clip = makeClip(clips.path(), "clip.mov", 24);
    Program app(0);
    app.start({clip});
    ASSERT_FALSE(app.window().isEmpty());
    ASSERT_TRUE(app.waitForInput(clip)) << "the clip named on the command line was not opened";
    const QRect first = app.clientRect();
    EXPECT_TRUE(QRect(QPoint(0, 0), kLaptop).contains(first))
        << first.x() << "," << first.y() << " " << first.width() << "x" << first.height();
    screenshot(0, "desktop_1366x768_clip");

    // The size the issue was found with: as large as the screen.
    app.xdo({"windowsize", "--sync", app.window(), "1366", "768"});
    app.xdo({"windowmove", "--sync", app.window(), "0", "0"});
    ASSERT_TRUE(testkit::wait_until([&] { return app.clientRect().size() == kLaptop; }, 10000))
        << "the window did not take the size";
    QImage img = screenshot(0, "desktop_1366x768_resized");
    EXPECT_TRUE(denoiseButton(img, QRect(0, 0, 330, 768))) << "Denoise is not on the screen";

    // Maximised by the window manager, the whole window is on the screen.
    app.xdo({"mousemove", "--sync", "680", "8"});
    app.xdo({"click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            const QRect r = app.clientRect();
            return r.width() == kLaptop.width() && r.bottom() < kLaptop.height() &&
                   r.height() > 700;
        },
        10000));
    const QRect maxed = app.clientRect();
    img = screenshot(0, "desktop_1366x768_maximised");
    const std::optional<QPoint> denoise = denoiseButton(img, QRect(0, 0, 330, 768));
    ASSERT_TRUE(denoise);
    // Add to Queue lies under Denoise, 8 points apart, both 32 high.
    const QPoint addToQueue = *denoise + QPoint(0, 40);
    EXPECT_LT(addToQueue.y() + 16, maxed.bottom()) << "Add to Queue is not whole on the screen";

    // Denoise starts a run; the title follows its progress; Cancel ends it.
    app.xdo({"mousemove", "--sync", QString::number(denoise->x()), QString::number(denoise->y())});
    app.xdo({"click", "1"});
    ASSERT_TRUE(testkit::wait_until(
        [&] { return app.title().endsWith(QString::fromUtf8(" \u2014 Calmgrain")); }, 120000))
        << app.title().toStdString();
    EXPECT_TRUE(app.title().contains(QString::fromUtf8("% \u00b7 clip.mov")))
        << app.title().toStdString();
    screenshot(0, "desktop_1366x768_processing");
    app.xdo({"key", "ctrl+period"});
    ASSERT_TRUE(testkit::wait_until([&] { return app.title() == "Calmgrain"; }, 120000));

    // Add to Queue puts the clip into the tab's queue.
    app.xdo(
        {"mousemove", "--sync", QString::number(addToQueue.x()), QString::number(addToQueue.y())});
    app.xdo({"click", "1"});
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            const auto s = app.snapshot();
            return s && s->value("queueItems").toArray().size() == 1;
        },
        30000))
        << "Add to Queue did not queue the clip";
    screenshot(0, "desktop_1366x768_queued");
    EXPECT_TRUE(app.quit());
}

// A window of another program that drags a file when pressed, as a file
// manager does.
class DragSource : public QWidget {
  public:
    explicit DragSource(const QString &file) : file_(file) {
        setWindowTitle("drag source");
        setFixedSize(150, 150);
    }
    std::optional<Qt::DropAction> result;

  protected:
    void mousePressEvent(QMouseEvent *) override {
        auto *drag = new QDrag(this);
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file_)});
        drag->setMimeData(data);
        result = drag->exec(Qt::CopyAction);
    }

  private:
    QString file_;
};

// A clip dragged from another program onto the format hub of a fresh start
// is loaded.
TEST_F(DesktopTest, ClipDroppedOnTheHubIsLoaded) {
    const QString clip = makeClip(clips.path(), "dropped.mov", 12);
    Program app(0);
    app.start();
    ASSERT_TRUE(app.waitForTabs());
    app.xdo({"windowmove", "--sync", app.window(), "0", "0"});
    EXPECT_FALSE(app.snapshot()) << "a fresh tab on the hub holds nothing to save";
    const QRect hub = app.clientRect();
    screenshot(0, "desktop_1366x768_hub");

    DragSource source(clip);
    source.show();
    // Placed beside the program's window by the window manager's own means.
    const Ran found = app.xdo({"search", "--sync", "--onlyvisible", "--name", "^drag source$"});
    ASSERT_TRUE(found.ok);
    const QString sourceWindow = found.out.section('\n', 0, 0);
    app.xdo({"windowmove", "--sync", sourceWindow, QString::number(kLaptop.width() - 180), "300"});
    app.xdo({"windowactivate", "--sync", sourceWindow});
    ASSERT_TRUE(testkit::wait_until(
        [&] { return windowRect(app.env(), sourceWindow).x() > hub.right(); }, 10000));
    const QRect from = windowRect(app.env(), sourceWindow);
    ASSERT_TRUE(testkit::wait_until([&] { return source.windowHandle()->isExposed(); }));
    const QPoint to = hub.center();
    // Pressed on the source, moved over the hub in steps, let go there.
    QProcess mouse;
    mouse.setProcessEnvironment(app.env());
    QStringList script = {"mousemove",
                          QString::number(from.center().x()),
                          QString::number(from.center().y()),
                          "mousedown",
                          "1",
                          "sleep",
                          "0.5"};
    for (int i = 1; i <= 8; ++i) {
        const QPoint p = from.center() + (to - from.center()) * i / 8;
        script << "mousemove" << QString::number(p.x()) << QString::number(p.y()) << "sleep"
               << "0.2";
    }
    script << "sleep"
           << "0.5"
           << "mouseup"
           << "1";
    mouse.start("xdotool", script);
    ASSERT_TRUE(mouse.waitForStarted());
    ASSERT_TRUE(testkit::wait_until([&] { return mouse.state() == QProcess::NotRunning; }, 60000));
    ASSERT_TRUE(testkit::wait_until([&] { return source.result.has_value(); }, 20000))
        << "no drag took place";
    EXPECT_EQ(*source.result, Qt::CopyAction) << "the drop was refused";
    ASSERT_TRUE(app.waitForInput(clip)) << "the dropped clip was not loaded";
    EXPECT_FALSE(app.snapshot()->value("showHub").toBool());
    source.hide();
    screenshot(0, "desktop_1366x768_dropped");
    EXPECT_TRUE(app.quit());
}

// On a large screen: the window opens at its natural size, is moved and
// resized through the window manager, and opens again where it was left.
TEST_F(DesktopTest, OpensWhereItWasLeftOnA1920x1080Screen) {
    Program app(1);
    app.start();
    ASSERT_TRUE(app.waitForTabs());
    const QRect natural = app.clientRect();
    EXPECT_EQ(natural.width(), 960);
    EXPECT_TRUE(QRect(QPoint(0, 0), kDesk).contains(natural));
    screenshot(1, "desktop_1920x1080_hub");
    app.xdo({"windowsize", "--sync", app.window(), "1500", "900"});
    app.xdo({"windowmove", "--sync", app.window(), "200", "100"});
    ASSERT_TRUE(
        testkit::wait_until([&] { return app.clientRect().size() == QSize(1500, 900); }, 10000));
    const QRect left = app.clientRect();
    ASSERT_TRUE(app.quit());

    // The same user starts it again.
    app.start();
    ASSERT_FALSE(app.window().isEmpty());
    ASSERT_TRUE(testkit::wait_until([&] { return app.clientRect().size() == left.size(); }, 60000))
        << app.clientRect().width() << "x" << app.clientRect().height();
    EXPECT_LE((app.clientRect().topLeft() - left.topLeft()).manhattanLength(), 4);
    screenshot(1, "desktop_1920x1080_reopened");
    EXPECT_TRUE(app.quit());
}

// A window remembered at 1700x1000 (as left on a 1920x1080 screen), opened
// on a 1366x768 screen, fits it: nothing of it lies off the screen, and the
// sidebar's Denoise and Add to Queue are whole on it.
TEST_F(DesktopTest, AWindowLeftLargeOnA1920x1080ScreenFitsA1366x768One) {
    const QString clip = makeClip(clips.path(), "fit.mov", 12);
    Program laptop(0);
    {
        QWidget left;
        left.setGeometry(200, 60, 1700, 1000);
        QSettings ini(laptop.home(".local/state/Calmgrain/window.ini"), QSettings::IniFormat);
        ini.setValue("window/geometry", left.saveGeometry());
    }
    laptop.start({clip});
    ASSERT_FALSE(laptop.window().isEmpty());
    ASSERT_TRUE(laptop.waitForInput(clip));
    const QRect r = laptop.clientRect();
    // Inside the screen, with room for the title bar above.
    EXPECT_TRUE(QRect(QPoint(0, 0), kLaptop).contains(r))
        << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    EXPECT_GT(r.width(), 1200) << "the remembered size is kept where it fits";
    EXPECT_GT(r.height(), 600);
    const QImage img = screenshot(0, "desktop_1366x768_left_large");
    const std::optional<QPoint> denoise = denoiseButton(img, QRect(r.x(), r.y(), 330, r.height()));
    ASSERT_TRUE(denoise) << "Denoise is not on the screen";
    EXPECT_LT(denoise->y() + 40 + 16, r.bottom()) << "Add to Queue is not whole on the screen";
    EXPECT_TRUE(laptop.quit());
}

// Ten clips named on the command line: the window is drawn and answers
// while they load, and each clip gets a tab of its own.
TEST_F(DesktopTest, TenClipsFromTheCommandLineLoadWithoutHoldingTheWindow) {
    QStringList files;
    for (int i = 0; i < 10; ++i) files << makeClip(clips.path(), QString("take%1.mov").arg(i), 12);
    Program app(1);
    app.start(files);
    ASSERT_TRUE(app.waitForTabs());
    // Made larger by the window manager: the newly shown part is drawn at
    // once, not left blank until the clips are loaded.
    app.xdo({"windowmove", "--sync", app.window(), "0", "0"});
    app.xdo({"windowsize", "--sync", app.window(), "1800", "1000"});
    ASSERT_TRUE(
        testkit::wait_until([&] { return app.clientRect().size() == QSize(1800, 1000); }, 10000));
    QThread::msleep(1500);
    const QRect r = app.clientRect();
    const QImage img = screenshot(1, "desktop_1920x1080_ten_clips");
    QSet<QRgb> newPart;
    for (int y = r.top() + 720; y < r.bottom(); y += 5)
        for (int x = r.left(); x < r.right(); x += 5) newPart.insert(img.pixel(x, y));
    for (int y = r.top(); y < r.bottom(); y += 5)
        for (int x = r.left() + 1280; x < r.right(); x += 5) newPart.insert(img.pixel(x, y));
    EXPECT_GT(newPart.size(), 3) << "the window was not drawn while the clips loaded; "
                                 << app.report();

    const QDir sessions(app.home(".local/share/Calmgrain/Sessions"));
    auto loaded = [&] {
        QSet<QString> inputs;
        for (const QString &f : sessions.entryList({"*.json"}, QDir::Files)) {
            QFile file(sessions.filePath(f));
            if (file.open(QIODevice::ReadOnly))
                inputs << QJsonDocument::fromJson(file.readAll())
                              .object()
                              .value("inputPath")
                              .toString();
        }
        inputs.remove(QString());
        return inputs;
    };
    ASSERT_TRUE(testkit::wait_until([&] { return loaded().size() == 10; }, 120000))
        << loaded().size() << " of 10 clips in tabs; " << app.report();
    EXPECT_EQ(loaded(), QSet<QString>(files.begin(), files.end()));
    EXPECT_TRUE(app.quit());
}

// "Open With" in a file manager: the desktop entry, installed for the user,
// hands the clip to the program (Exec=calmgrain %F), which opens it.
TEST_F(DesktopTest, OpenWithFromTheFileManagerOpensTheClip) {
    if (QStandardPaths::findExecutable("gio").isEmpty() ||
        QStandardPaths::findExecutable("update-desktop-database").isEmpty())
        GTEST_SKIP() << "gio or update-desktop-database missing";
    const QString clip = makeClip(clips.path(), "opened.mov", 12);
    Program app(1);
    QProcessEnvironment env = app.env();
    const QString apps = app.home(".local/share/applications");
    QDir().mkpath(apps);
    ASSERT_TRUE(
        QFile::copy(CG_SOURCE_DIR "/packaging/calmgrain.desktop", apps + "/calmgrain.desktop"));
    ASSERT_TRUE(run("update-desktop-database", {apps}, env).ok);
    QDir().mkpath(app.home(".config"));
    QFile list(app.home(".config/mimeapps.list"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("[Default Applications]\nvideo/quicktime=calmgrain.desktop\n");
    list.close();
    env.insert("PATH", QStringLiteral(CG_BINARY_DIR ":") + env.value("PATH"));
    ASSERT_TRUE(run("gio", {"open", clip}, env, 30000, true).ok);
    ASSERT_FALSE(app.window().isEmpty()) << "nothing opened a window";
    ASSERT_TRUE(app.waitForInput(clip)) << "the program did not open the clip it was handed";
    screenshot(1, "desktop_1920x1080_open_with");
    // The program was started by the desktop, not by this test: it is ended
    // through its own Quit.
    app.xdo({"windowactivate", "--sync", app.window()});
    app.xdo({"key", "ctrl+q"});
    EXPECT_TRUE(testkit::wait_until(
        [&] {
            return app.xdo({"search", "--name", "Calmgrain$"}).out.isEmpty();
        },
        60000));
}

// The sample clip's frame rate.
constexpr double kRate = 24000.0 / 1001.0;

// A new user's first hour, on each screen size: the first start's sheets,
// a clip with a camera's sound opened through File > Open and denoised (the
// movie keeps its sound and timecode), a second run cancelled and a third
// quit while it works. Neither may replace the finished movie; each keeps
// its frames, with their sound, under a name that says so.
void newUserFirstHour(const QTemporaryDir &clips, int screen) {
    const QString tag = screen == 0 ? "desktop_1366x768_new_user" : "desktop_1920x1080_new_user";
    constexpr int kFrames = 240;  // long enough to stop part way, behind a question too
    const QString clip = makeClip(clips.path(), "A001_sound.mov", kFrames);
    ASSERT_TRUE(testkit::addSoundAndTimecode(clip.toStdString(), kFrames / kRate));
    Program app(screen, /*firstStart=*/true);
    app.start();
    ASSERT_FALSE(app.window().isEmpty());

    // The sheets of a first start: Return takes the welcome's one button
    // but answers nothing on the consent sheet, which Escape closes
    // without an answer.
    const QString welcome = app.waitForWindow("^Welcome to Calmgrain$");
    ASSERT_FALSE(welcome.isEmpty()) << "no welcome sheet on a first start";
    screenshot(screen, tag + "_welcome");
    app.xdo({"windowactivate", "--sync", welcome});
    app.xdo({"key", "Return"});
    const QString consent = app.waitForWindow("^Help Improve Calmgrain Denoising$");
    ASSERT_FALSE(consent.isEmpty()) << "no consent sheet after the welcome";
    app.xdo({"windowactivate", "--sync", consent});
    app.xdo({"key", "Return"});
    QThread::msleep(500);
    EXPECT_FALSE(app.xdo({"search", "--onlyvisible", "--name", "^Help Improve"}).out.isEmpty())
        << "Return answered the consent sheet";
    screenshot(screen, tag + "_consent");
    app.xdo({"key", "Escape"});
    ASSERT_TRUE(app.windowGone("^Help Improve"));
    {
        const QSettings ini(app.home(".config/Calmgrain/Calmgrain.ini"), QSettings::IniFormat);
        EXPECT_FALSE(ini.value("trainingDataConsent", false).toBool());
    }

    // File > Open, the clip's path typed into the file dialog.
    app.keys({"ctrl+o"});
    const QString picker = app.waitForWindow("^Open Clip$");
    ASSERT_FALSE(picker.isEmpty()) << "File > Open showed no file dialog";
    app.xdo({"windowactivate", "--sync", picker});
    app.xdo({"type", "--delay", "20", clip});
    app.xdo({"key", "Return"});
    ASSERT_TRUE(app.waitForInput(clip)) << "the clip chosen in the file dialog was not opened";
    ASSERT_TRUE(app.windowGone("^Open Clip$"));

    // Denoise, into the Videos folder the account did not have.
    const QString videos = app.home("Videos");
    const QString finished = videos + "/A001_sound_denoised.mov";
    const QString doneTitle = "Calmgrain";
    auto waitForRunTitle = [&](int percentAtLeast) {
        return testkit::wait_until(
            [&] {
                const QString t = app.title();
                return t.endsWith(QString::fromUtf8(" \u2014 Calmgrain")) &&
                       t.section('%', 0, 0).toInt() >= percentAtLeast;
            },
            300000);
    };
    // Denoise, as a user presses it again while the clip is still analysed
    // (it does nothing until then).
    auto startRun = [&] {
        return testkit::wait_until(
            [&] {
                app.keys({"ctrl+d"});
                return testkit::wait_until(
                    [&] { return app.title().endsWith(QString::fromUtf8(" \u2014 Calmgrain")); },
                    3000);
            },
            180000);
    };
    ASSERT_TRUE(startRun()) << app.title().toStdString();
    ASSERT_TRUE(testkit::wait_until([&] { return app.title() == doneTitle; }, 600000));
    ASSERT_TRUE(testkit::wait_until([&] { return QFileInfo(finished).isFile(); }, 10000))
        << "no finished movie in " << videos.toStdString();
    screenshot(screen, tag + "_done");
    std::vector<testkit::ProbedStream> streams = testkit::probeStreams(finished.toStdString());
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[1].type, "audio");
    EXPECT_NEAR(streams[1].duration, kFrames / kRate, 0.01);
    EXPECT_EQ(streams[2].timecode, "01:00:00:00");
    {
        // The core's account of the run is in the application's log.
        const QRegularExpression sigma(
            R"(\] \[INFO\] denoise_file\.cpp:\d+ — denoise_core: noise sigma=\d)");
        QString text;
        EXPECT_TRUE(testkit::wait_until(
            [&] {
                QFile log(app.home(".local/state/Calmgrain/calmgrain.log"));
                text = log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
                return text.contains(sigma);
            },
            10000))
            << text.toStdString();
    }
    const QFileInfo before(finished);
    const qint64 finishedSize = before.size();
    const QDateTime finishedTime = before.lastModified();

    // Every file a stopped run kept beside the finished one: "_incomplete"
    // names, each a playable shorter movie with its sound and timecode.
    auto partials = [&] {
        return QDir(videos).entryList({"*_incomplete*.mov"}, QDir::Files, QDir::Name);
    };
    auto checkPartial = [&](const QString &name) {
        const std::vector<testkit::ProbedStream> s =
            testkit::probeStreams((videos + "/" + name).toStdString());
        ASSERT_EQ(s.size(), 3u) << name.toStdString();
        EXPECT_EQ(s[0].type, "video");
        EXPECT_GT(s[0].duration, 0.0);
        EXPECT_LT(s[0].duration, kFrames / kRate - 0.01) << name.toStdString();
        EXPECT_EQ(s[1].type, "audio");
        EXPECT_NEAR(s[1].duration, s[0].duration, 0.05) << name.toStdString();
        EXPECT_EQ(s[2].timecode, "01:00:00:00");
    };

    // A second run, cancelled part way (Process > Cancel's key).
    ASSERT_TRUE(startRun()) << app.title().toStdString();
    ASSERT_TRUE(waitForRunTitle(15)) << app.title().toStdString();
    app.keys({"ctrl+period"});
    ASSERT_TRUE(testkit::wait_until([&] { return app.title() == doneTitle; }, 120000));
    ASSERT_TRUE(testkit::wait_until([&] { return partials().size() == 1; }, 10000));
    screenshot(screen, tag + "_cancelled");
    checkPartial(partials().value(0));

    // A third run, and Quit while it works: the program asks; "Cancel and
    // Quit" (not the default button) ends it. The run goes on behind the
    // question, so Quit comes early.
    ASSERT_TRUE(startRun()) << app.title().toStdString();
    ASSERT_TRUE(waitForRunTitle(1)) << app.title().toStdString();
    app.keys({"ctrl+q"});
    const QString ask = app.waitForWindow("^Quit While Denoising\\?$");
    ASSERT_FALSE(ask.isEmpty()) << "Quit during a run did not ask";
    screenshot(screen, tag + "_quit_asks");
    EXPECT_TRUE(app.running());
    app.xdo({"windowactivate", "--sync", ask});
    app.xdo({"key", "shift+Tab", "space"});
    ASSERT_TRUE(app.waitForEnd(120000)) << "the program did not quit";
    ASSERT_EQ(partials().size(), 2) << partials().join(", ").toStdString();
    for (const QString &p : partials()) checkPartial(p);

    // The finished movie is the one the first run wrote.
    const QFileInfo after(finished);
    EXPECT_EQ(after.size(), finishedSize);
    EXPECT_EQ(after.lastModified(), finishedTime);
}

TEST_F(DesktopTest, NewUserOnA1366x768Screen) {
    newUserFirstHour(clips, 0);
}
TEST_F(DesktopTest, NewUserOnA1920x1080Screen) {
    newUserFirstHour(clips, 1);
}

}  // namespace
