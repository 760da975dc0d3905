#include "app/shell/MainWindow.h"

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QMenuBar>
#include <QStackedWidget>
#include <QTimer>

#include "app/shell/ModelSession.h"
#include "app/shell/SplashView.h"
#include "app/ui/Motion.h"

MainWindow::MainWindow(TabContainer::Deps deps, Hooks hooks, QWidget *parent)
    : QMainWindow(parent), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Calmgrain"));
    root_ = new QStackedWidget(this);
    tabs_ = new TabContainer(std::move(deps), root_);
    root_->addWidget(tabs_);
    setCentralWidget(root_);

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
        if (ModelSession *p = tabs_->selectedPort()) p->openFilePicker();
    });
    file->addSeparator();
    QAction *quit = add(file, QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
    quit->setMenuRole(QAction::QuitRole);

    QMenu *edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    add(edit, QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] {
        if (hooks_.openSettings) hooks_.openSettings();
    });

    QMenu *process = menuBar()->addMenu(QStringLiteral("&Process"));
    add(process, QStringLiteral("Denoise"), QKeySequence(Qt::CTRL | Qt::Key_D), [session] {
        if (SessionModel *m = session()) m->startDenoise();
    });
    add(process, QStringLiteral("Add to Queue"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), [session] {
        if (SessionModel *m = session()) m->addToQueue();
    });
    process->addSeparator();
    add(process, QStringLiteral("Generate Preview"), QKeySequence(Qt::CTRL | Qt::Key_P), [session] {
        if (SessionModel *m = session()) m->requestPreview();
    });
    process->addSeparator();
    add(process, QStringLiteral("Cancel"), QKeySequence(Qt::CTRL | Qt::Key_Period), [session] {
        if (SessionModel *m = session()) m->cancelProcessing();
    });

    QMenu *help = menuBar()->addMenu(QStringLiteral("&Help"));
    add(help, QStringLiteral("About Calmgrain"), {}, [this] {
        if (hooks_.about) hooks_.about();
    });
    add(help, QStringLiteral("Check for Updates…"), {}, [this] {
        if (hooks_.checkForUpdates) hooks_.checkForUpdates();
    });

    connect(tabs_, &TabContainer::actionsChanged, this, &MainWindow::refreshActions);
    // Flags are re-read whenever a menu opens as well, so no change is missed.
    for (QMenu *m : {file, process}) connect(m, &QMenu::aboutToShow, this, &MainWindow::refreshActions);
    refreshActions();
}

MainWindow::~MainWindow() = default;

void MainWindow::startWithSplash() {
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
    tabsShown_ = true;
    root_->setCurrentWidget(tabs_);
    if (splash_) {
        splash_->hide();
        splash_->deleteLater();
        splash_ = nullptr;
    }
    if (fade && ui::animationsEnabled()) {
        // The splash has faded itself out; the tabs come in over 0.2 s.
        auto *effect = new QGraphicsOpacityEffect(tabs_);
        effect->setOpacity(0.0);
        tabs_->setGraphicsEffect(effect);
        ui::animate(
            effect, 0.0, 1.0, ui::Curve::easeInOut(0.2), [effect](double v) { effect->setOpacity(v); },
            // The effect owns the running animation: dropped after it returns.
            [this] { QTimer::singleShot(0, this, [this] { tabs_->setGraphicsEffect(nullptr); }); });
    }
    tabs_->setUp();
    emit tabsShown();
}

QAction *MainWindow::action(const QString &title) const {
    for (QAction *a : actions_)
        if (a->text() == title) return a;
    return nullptr;
}

void MainWindow::refreshActions() {
    ModelSession *p = tabs_->selectedPort();
    const AppActionFlags flags = p ? p->model().appActions() : AppActionFlags{};
    action(QStringLiteral("Denoise"))->setEnabled(p && flags.canDenoise);
    action(QStringLiteral("Add to Queue"))->setEnabled(p && flags.canAddToQueue);
    action(QStringLiteral("Generate Preview"))->setEnabled(p && flags.canGeneratePreview);
    action(QStringLiteral("Cancel"))->setEnabled(p && flags.canCancel);
    action(QStringLiteral("Open…"))->setEnabled(!(p && flags.hasInput && flags.canCancel));
}

QAction *MainWindow::add(QMenu *menu, const QString &title, const QKeySequence &keys, std::function<void()> run) {
    QAction *a = menu->addAction(title);
    a->setShortcut(keys);
    a->setShortcutContext(Qt::WindowShortcut);
    connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
    actions_ << a;
    return a;
}
