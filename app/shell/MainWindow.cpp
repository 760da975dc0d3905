/*
 * Menu commands look up the selected tab when they are triggered, so switching tabs needs no
 * rewiring. The tabs live in a stack from the start, and revealTabs() is the single way to bring
 * them forward, set them up and open the window to drops, with or without a splash before it.
 * Closing goes through closeEvent(), which asks through the tabs' dialogs and closes a second time
 * once the answer allows it. Geometry and recent files pass through the optional WindowState hook;
 * without it the window still works but remembers nothing.
 */
#include "app/shell/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>

#include "app/shell/ModelSession.h"
#include "app/shell/SplashView.h"
#include "app/shell/WindowState.h"
#include "app/ui/Dialogs.h"
#include "app/ui/Motion.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/screens/DropZone.h"

namespace {

// The clip a drag carries, when it is a file of this machine.
std::optional<QString> droppedClip(const QMimeData *data) {
    // A web address dragged from a browser is a URL but not a local file, so it yields nothing
    // here.
    const std::optional<QUrl> url = DropZone::droppedURL(data);
    if (!url || !url->isLocalFile()) return std::nullopt;
    return url->toLocalFile();
}

}  // namespace

MainWindow::MainWindow(TabContainer::Deps deps, Hooks hooks, QWidget *parent)
    : QMainWindow(parent), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Calmgrain"));
    setAcceptDrops(true);
    root_ = new QStackedWidget(this);
    tabs_ = new TabContainer(std::move(deps), root_);
    root_->addWidget(tabs_);
    setCentralWidget(root_);

    // Gives the selected tab's model, or null when no tab is selected. The Process commands copy
    // this lambda, so each of them tests the result.
    auto session = [this]() -> SessionModel * {
        ModelSession *p = tabs_->selectedPort();
        return p ? &p->model() : nullptr;
    };

    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    add(file, QStringLiteral("New Tab"), QKeySequence(Qt::CTRL | Qt::Key_T), [this] {
        if (tabs_->tabActions().newTab) tabs_->tabActions().newTab();
    });
    add(file, QStringLiteral("Close Tab"), QKeySequence(Qt::CTRL | Qt::Key_W), [this] {
        if (tabs_->tabActions().closeTab) tabs_->tabActions().closeTab();
    });
    file->addSeparator();
    add(file, QStringLiteral("Open…"), QKeySequence(Qt::CTRL | Qt::Key_O), [this] {
        if (SessionView *v = tabs_->view(tabs_->selectedSessionId())) v->requestOpen();
    });
    recent_ = file->addMenu(QStringLiteral("Open Recent"));
    // Menus hide tool tips by default. The titles shorten the folder, so the tip is where the full
    // path can be read.
    recent_->setToolTipsVisible(true);
    connect(recent_, &QMenu::aboutToShow, this, &MainWindow::rebuildRecentMenu);
    file->addSeparator();
    // Quit only closes the window, so it meets the same question in closeEvent() as the title
    // bar's button.
    QAction *quit =
        add(file, QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
    quit->setMenuRole(QAction::QuitRole);

    QMenu *edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    add(edit, QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] {
        if (hooks_.openSettings) hooks_.openSettings();
    });

    QMenu *process = menuBar()->addMenu(QStringLiteral("&Process"));
    add(process, QStringLiteral("Denoise"), QKeySequence(Qt::CTRL | Qt::Key_D), [session] {
        if (SessionModel *m = session()) m->startDenoise();
    });
    add(process, QStringLiteral("Add to Queue"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D),
        [session] {
            if (SessionModel *m = session()) m->addToQueue();
        });
    process->addSeparator();
    add(process, QStringLiteral("Generate Preview"), QKeySequence(Qt::CTRL | Qt::Key_P), [session] {
        if (SessionModel *m = session()) m->preview().requestPreview();
    });
    process->addSeparator();
    add(process, QStringLiteral("Cancel"), QKeySequence(Qt::CTRL | Qt::Key_Period), [session] {
        SessionModel *m = session();
        if (!m) return;
        // As the on-screen Cancel of what is shown: the analysis alone, or
        // the runs.
        if (m->isAnalyzing())
            m->cancelAnalysis();
        else
            m->cancelProcessing();
    });

    QMenu *help = menuBar()->addMenu(QStringLiteral("&Help"));
    add(help, QStringLiteral("About Calmgrain"), {}, [this] {
        if (hooks_.about) hooks_.about();
    });
    add(help, QStringLiteral("Check for Updates…"), {}, [this] {
        if (hooks_.checkForUpdates) hooks_.checkForUpdates();
    });

    connect(tabs_, &TabContainer::actionsChanged, this, &MainWindow::refreshActions);
    connect(tabs_, &TabContainer::selectedSessionChanged, this, &MainWindow::refreshTitle);
    connect(tabs_, &TabContainer::clipLoaded, this, [this](const QString &path) {
        // Stored before the rebuild, which reads the list back from the state.
        if (hooks_.state) hooks_.state->addRecentFile(path);
        rebuildRecentMenu();
    });
    // Flags are re-read whenever a menu opens as well, so no change is missed.
    for (QMenu *m : {file, process})
        connect(m, &QMenu::aboutToShow, this, &MainWindow::refreshActions);
    // Has to come after every add() above, because it looks the actions up by title.
    refreshActions();
    rebuildRecentMenu();
}

MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent *event) {
    const int running = tabs_->runningSessionCount();
    // After "Cancel and Quit" the sessions may still count as running, so the flag is what lets
    // the second close through.
    if (running == 0 || quitConfirmed_) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The answer comes later through a callback, so this close is refused now and repeated from
    // there.
    event->ignore();
    const QString message =
        (running == 1
             ? QStringLiteral("A session is still denoising. Quitting cancels its run;")
             : QStringLiteral("%1 sessions are still denoising. Quitting cancels their runs;")
                   .arg(running)) +
        QStringLiteral(
            " the frames done so far are kept beside each output, with "
            "\u201c_incomplete\u201d in their name.");
    // The window may be gone by the time the alert is answered; the guarded pointer then reads
    // null.
    QPointer<MainWindow> self(this);
    tabs_->dialogs().showAlert(
        this,
        {QStringLiteral("Quit While Denoising?"),
         message,
         {{QStringLiteral("Cancel and Quit")},
          {QStringLiteral("Keep Running"), ui::AlertButton::Role::Cancel, {}}}},
        [self](int button) {
            // Buttons are numbered in the order listed: 0 is "Cancel and Quit", and any other
            // answer keeps the runs going.
            if (!self || button != 0) return;
            self->quitConfirmed_ = true;
            self->close();
        });
}

void MainWindow::placeOnScreen() {
    // Left for the window manager's title bar and borders.
    const QSize frame(16, 48);
    if (hooks_.state) {
        const QByteArray saved = hooks_.state->geometry();
        // A geometry from another screen layout is brought onto this one and
        // made to fit it: a window taller than the screen hides its lowest
        // controls.
        if (!saved.isEmpty() && restoreGeometry(saved)) {
            const QScreen *on = screen() ? screen() : QGuiApplication::primaryScreen();
            // A maximized or full-screen window keeps the geometry just restored, since its size
            // comes from the screen.
            if (on && !isMaximized() && !isFullScreen())
                setGeometry(WindowState::fitted(geometry(), on->availableGeometry(), frame,
                                                minimumSizeHint()));
            return;
        }
    }
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    // The minimum is applied last and wins over the screen. A hint of 1200x900 with 1366x728
    // available is cut to 1350x680 at most, giving 1200x680, unless the minimum is larger.
    const QSize size = sizeHint().boundedTo(room.size() - frame).expandedTo(minimumSizeHint());
    resize(size);
    // Centred with the frame counted in: 1366 - 1200 - 16 leaves 150, so x is 75 from the left of
    // the available area. The height is held at 0 or more, so that a window taller than the screen
    // keeps its title bar in view.
    move(room.x() + (room.width() - size.width() - frame.width()) / 2,
         room.y() + std::max(0, (room.height() - size.height() - frame.height()) / 2));
}

void MainWindow::saveGeometryState() {
    if (hooks_.state) hooks_.state->setGeometry(saveGeometry());
}

void MainWindow::rebuildRecentMenu() {
    recent_->clear();
    const QStringList files = hooks_.state ? hooks_.state->recentFiles() : QStringList();
    const QString home = QDir::homePath();
    for (const QString &path : files) {
        const QFileInfo info(path);
        QString folder = info.absolutePath();
        // The slash in the test keeps a sibling folder out: with home "/home/u", "/home/u/clips"
        // reads "~/clips" but "/home/u2" stays whole.
        if (folder == home || folder.startsWith(home + QLatin1Char('/')))
            folder.replace(0, home.size(), QStringLiteral("~"));
        QString title = QStringLiteral("%1 \u2014 %2").arg(info.fileName(), folder);
        // A single ampersand in a menu text marks a shortcut letter and is not drawn, so "A&B.mov"
        // must be given as "A&&B.mov".
        QAction *a = recent_->addAction(title.replace(QLatin1Char('&'), QStringLiteral("&&")));
        a->setToolTip(path);
        // A clip moved or deleted since stays listed, greyed, until cleared.
        a->setEnabled(info.exists());
        connect(a, &QAction::triggered, this, [this, path] { tabs_->openClip(path); });
    }
    recent_->addSeparator();
    QAction *clear = recent_->addAction(QStringLiteral("Clear Menu"));
    clear->setEnabled(!files.isEmpty());
    connect(clear, &QAction::triggered, this, [this] {
        if (hooks_.state) hooks_.state->clearRecentFiles();
        rebuildRecentMenu();
    });
    // A greyed submenu cannot be opened, so its aboutToShow could not bring it back; the rebuild
    // after a loaded clip does that.
    recent_->menuAction()->setEnabled(!files.isEmpty());
}

// The session's own run takes precedence; otherwise the first queue item being processed is named,
// even if several are. With neither, or without a session, the title is the program's name alone.
QString MainWindow::titleFor(const SessionModel *session) {
    const QString app = QStringLiteral("Calmgrain");
    if (!session) return app;
    const DenoiseEngine &e = session->engine();
    std::optional<double> progress;
    QString name;
    if (e.state().kind == EngineState::Kind::Processing) {
        progress = e.state().run.progress;
        if (session->inputPath()) name = QFileInfo(*session->inputPath()).fileName();
    } else {
        for (const QueueItem &item : e.queue())
            if (item.status.kind == QueueItemStatus::Kind::Processing) {
                progress = item.status.run.progress;
                name = QFileInfo(item.inputURL.toLocalFile()).fileName();
                break;
            }
    }
    if (!progress) return app;
    // Cut down, not rounded, so 0.429 shows 42 and 100 appears only when progress reaches 1.0.
    const int percent = int(std::clamp(*progress, 0.0, 1.0) * 100.0);
    // Name and program are filled in together, so a file name that contains "%3" is not taken for
    // a placeholder.
    return QStringLiteral("%1% \u00b7 %2 \u2014 %3").arg(percent).arg(name, app);
}

void MainWindow::refreshTitle() {
    ModelSession *p = tabs_->selectedPort();
    setWindowTitle(titleFor(p ? &p->model() : nullptr));
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event) {
    // A drag not accepted on entry gets no move or drop events, so nothing can be dropped while
    // the splash is up.
    if (tabsShown_ && droppedClip(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event) {
    if (tabsShown_ && droppedClip(event->mimeData())) event->acceptProposedAction();
}

// A clip dropped anywhere but a drop zone: the hub, the sidebar, the tab
// strip. Like the drop zone it takes the first file.
void MainWindow::dropEvent(QDropEvent *event) {
    const std::optional<QString> clip = droppedClip(event->mimeData());
    if (!tabsShown_ || !clip) return;
    event->acceptProposedAction();
    tabs_->openClip(*clip);
}

void MainWindow::startWithSplash() {
    // A second call, or one after the tabs are up, does nothing.
    if (splash_ || tabsShown_) return;
    splash_ = new SplashView([this] { revealTabs(true); }, root_);
    root_->addWidget(splash_);
    root_->setCurrentWidget(splash_);
}

void MainWindow::startWithoutSplash() {
    if (!tabsShown_) revealTabs(false);
}

void MainWindow::revealTabs(bool fade) {
    if (tabsShown_) return;
    // Set first, so that a second call, from the splash or elsewhere, cannot set the tabs up
    // twice.
    tabsShown_ = true;
    root_->setCurrentWidget(tabs_);
    if (splash_) {
        splash_->hide();
        // This function can be running inside the splash's own callback, so the splash is deleted
        // only once control is back in the event loop.
        splash_->deleteLater();
        splash_ = nullptr;
    }
    if (fade && ui::animationsEnabled()) {
        // The splash has faded itself out; the tabs come in over 0.2 s.
        auto *effect = new QGraphicsOpacityEffect(tabs_);
        effect->setOpacity(0.0);
        // The widget takes ownership of the effect, and setting a null effect later deletes it.
        tabs_->setGraphicsEffect(effect);
        ui::animate(
            effect, 0.0, 1.0, ui::Curve::easeInOut(0.2),
            [effect](double v) { effect->setOpacity(v); },
            // The effect owns the running animation: dropped after it returns.
            [this] { QTimer::singleShot(0, this, [this] { tabs_->setGraphicsEffect(nullptr); }); });
    }
    // Does not wait for the fade. Listeners of tabsShown can count on setUp() having been called.
    tabs_->setUp();
    emit tabsShown();
}

// Titles are compared exactly, including the "…" character, and an unknown one gives null.
QAction *MainWindow::action(const QString &title) const {
    for (QAction *a : actions_)
        if (a->text() == title) return a;
    return nullptr;
}

void MainWindow::refreshActions() {
    ModelSession *p = tabs_->selectedPort();
    const AppActionFlags flags = p ? p->model().appActions() : AppActionFlags{};
    // These titles must match the ones given to add() in the constructor, because the result is
    // used without a null test. Renaming a command means changing both places.
    action(QStringLiteral("Denoise"))->setEnabled(p && flags.canDenoise);
    action(QStringLiteral("Add to Queue"))->setEnabled(p && flags.canAddToQueue);
    action(QStringLiteral("Generate Preview"))->setEnabled(p && flags.canGeneratePreview);
    action(QStringLiteral("Cancel"))->setEnabled(p && flags.canCancel);
    // Open asks before it would end a run, so it is always there.
    action(QStringLiteral("Open…"))->setEnabled(p != nullptr);
}

QAction *MainWindow::add(QMenu *menu, const QString &title, const QKeySequence &keys,
                         std::function<void()> run) {
    QAction *a = menu->addAction(title);
    a->setShortcut(keys);
    a->setShortcutContext(Qt::WindowShortcut);
    connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
    // Listing the action here is what lets action() find it; one added to a menu directly would be
    // missed.
    actions_ << a;
    return a;
}
