/*
 * Puts the window application together and takes it apart again. The constructor makes the
 * dialogs, desktop feedback and update check, hands them to the main window through dependencies
 * and hooks, and connects the tabs' signals to the first-run sheets and to the clips named on the
 * command line. run() owns the whole lifetime: it makes the QApplication, routes the core's log,
 * shows the shell and runs the event loop. shutdown() stops the tabs' work while the services
 * those jobs use still exist, so it has to come before the members are destroyed.
 */
#include "app/shell/ShellApp.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

#include "accel/metal_tf.h"
#include "app/engine/AppPaths.h"
#include "app/engine/CoreLogSink.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/JobPool.h"
#include "app/engine/OutputClaims.h"
#include "app/engine/Preferences.h"
#include "app/engine/VersionInfo.h"
#include "app/shell/AppArt.h"
#include "app/shell/AppEngineServices.h"
#include "app/shell/DBusDesktopFeedback.h"
#include "app/shell/FirstRunSequencer.h"
#include "app/shell/MainWindow.h"
#include "app/shell/OnboardingView.h"
#include "app/shell/SessionPersistenceManager.h"
#include "app/shell/SettingsView.h"
#include "app/shell/UpdateChecker.h"
#include "app/shell/WindowState.h"
#include "app/shell/training/TrainingConsentView.h"
#include "app/shell/training/TrainingDataManager.h"
#include "app/shell/training/TrainingServices.h"
#include "app/ui/Dialogs.h"
#include "app/ui/FocusRing.h"
#include "app/ui/Theme.h"

// The update check's alerts as the program's own alerts.
class ShellApp::Prompter : public UpdatePrompter {
  public:
    // Keeps only a reference, so the dialogs must outlive the prompter; ShellApp declares dialogs_
    // ahead of prompter_, which makes it the later one to be destroyed.
    explicit Prompter(ui::Dialogs &dialogs) : dialogs_(dialogs) {}
    void showAlert(const QString &title, const QString &message,
                   std::function<void()> done) override {
        // The button index is dropped: however the alert reports its end, done() runs.
        dialogs_.showAlert(nullptr, {title, message, {{QStringLiteral("OK")}}},
                           [done](int) { done(); });
    }
    void askToDownload(const QString &title, const QString &message,
                       std::function<void(bool)> done) override {
        // The answer is the button's index: 0 is Download and gives true, 1 is Later and gives
        // false, as would any other index.
        dialogs_.showAlert(nullptr,
                           {title,
                            message,
                            {{QStringLiteral("Download")},
                             {QStringLiteral("Later"), ui::AlertButton::Role::Cancel}}},
                           [done](int button) { done(button == 0); });
    }
    void openUrl(const QUrl &url) override { QDesktopServices::openUrl(url); }

  private:
    ui::Dialogs &dialogs_;
};

namespace {

// Where the support row of the settings window points.
constexpr const char *kSupportHost = "calmgrain.app";
constexpr const char *kSupportURL = "https://calmgrain.app/support";

}  // namespace

const char *ShellApp::launchFormat() {
    return "Calmgrain %1 launched";
}

ui::Alert ShellApp::aboutAlert() {
    // An empty device name leaves the last sentence out of the text below.
    const QString device = QString::fromStdString(metal_tf_device_name());
    QString message =
        QStringLiteral(
            "Version %1\n\nRemoves sensor noise from camera RAW video and keeps the "
            "footage RAW: it reads ProRes RAW, Blackmagic RAW, ARRIRAW, CinemaDNG, "
            "Canon CRM, ZRAW and CineForm clips and denoises their sensor mosaic with "
            "temporal filters aligned by optical flow.")
            .arg(VersionInfo::shortVersion());
    if (!device.isEmpty()) message += QStringLiteral("\n\nDenoising runs on the %1.").arg(device);
    ui::Alert alert{QStringLiteral("About Calmgrain"),
                    message,
                    {{QStringLiteral("OK"), ui::AlertButton::Role::Cancel}}};
    alert.picture = AppArt::icon().pixmap(64, 64);
    return alert;
}

ShellApp::ShellApp(Options options) : options_(options) {
    ErrorLogger::shared().log(ErrorLogger::Level::Info,
                              QString::fromUtf8(launchFormat()).arg(VersionInfo::versionForLog()),
                              ErrorLogger::sourceId(__FILE__), __LINE__);
    // Notifications on this desktop need no permission; the uploader is
    // started (when consent is on) by the training services.
    TrainingServices::startForWindowApp();

    // The order matters: the prompter refers to the dialogs, and the update checker to the
    // prompter.
    dialogs_ = std::make_unique<ui::Dialogs>();
    feedback_ = std::make_unique<DBusDesktopFeedback>();
    prompter_ = std::make_unique<Prompter>(*dialogs_);
    updates_ =
        std::make_unique<UpdateChecker>(*prompter_, QUrl(Preferences::shared().updateFeedURL()),
                                        VersionInfo::versionForUpdateCheck());

    TabContainer::Deps deps;
    deps.store = &SessionPersistenceManager::shared();
    deps.dialogs = dialogs_.get();
    // Captured as a plain pointer, not as this, because the factory below needs nothing else of
    // the shell. feedback_ stays its owner and is destroyed after the window and its tabs.
    DBusDesktopFeedback *feedback = feedback_.get();
    // Held by the factory lambda, which passes the same claims and job pool to each session.
    // Making them inside the lambda would give every tab its own, and neither the claims nor the
    // thread limit would be shared.
    auto claims = std::make_shared<OutputClaims>();
    // Every session's jobs share one bounded set of threads.
    auto jobs = std::make_shared<JobPool>();
    deps.sessionDeps = [feedback, claims, jobs] {
        SessionModel::Deps d;
        d.engineServices = AppEngineServices::forSession(*feedback, claims, jobs);
        return d;
    };
    MainWindow::Hooks hooks;
    // The hooks are built before window_ exists, so those that need the shell's members look them
    // up through this when they are called.
    hooks.openSettings = [this] { openSettings(); };
    UpdateChecker *updates = updates_.get();
    hooks.checkForUpdates = [updates] { updates->checkForUpdates(); };
    ui::Dialogs *dialogs = dialogs_.get();
    hooks.about = [this, dialogs] { dialogs->showAlert(window_.get(), aboutAlert(), [](int) {}); };
    windowState_ = std::make_unique<WindowState>();
    hooks.state = windowState_.get();
    window_ = std::make_unique<MainWindow>(deps, hooks);
    window_->setWindowIcon(AppArt::icon());

    TabContainer *tabs = window_->tabs();
    // The first callback opens the sheet the sequencer asks for, the second tells it whether to
    // hold back. Both reach into the window, so the sequencer has to go before the window does.
    firstRun_ = std::make_unique<FirstRunSequencer>(
        Preferences::shared(),
        [this](FirstRunSequencer::Sheet sheet) {
            if (sheet == FirstRunSequencer::Sheet::Onboarding) {
                onboarding_ = new OnboardingView(window_.get());
                // Closing deletes the sheet, and the QPointer then turns null by itself, so
                // onboarding() gives null once it is gone.
                onboarding_->setAttribute(Qt::WA_DeleteOnClose);
                // Every way of closing it counts alike.
                connect(onboarding_, &QDialog::finished, this,
                        [this] { firstRun_->onboardingDismissed(); });
                onboarding_->open();
            } else {
                consent_ = new TrainingConsentView(Preferences::shared(), window_.get());
                consent_->setAttribute(Qt::WA_DeleteOnClose);
                consent_->open();
            }
        },
        // The recovery offer comes first; a sheet due meanwhile waits for it.
        [tabs] { return tabs->recoveryPending(); });
    // Connected ahead of the handlers for the clips below; slots run in the order they were
    // connected, so the sequencer hears of either signal first.
    connect(tabs, &TabContainer::recoveryAnswered, firstRun_.get(), &FirstRunSequencer::release);
    connect(window_.get(), &MainWindow::tabsShown, firstRun_.get(),
            &FirstRunSequencer::splashFinished);

    // Clips named on the command line open once the tabs are up, and after
    // the recovery offer is answered (recovering replaces the tabs).
    if (!options_.files.isEmpty()) {
        auto open = [this] {
            // Taking the list empties it, so when both signals arrive the second call opens
            // nothing and no clip is opened twice.
            const QStringList files = std::exchange(options_.files, {});
            window_->tabs()->openClips(files);
        };
        connect(window_.get(), &MainWindow::tabsShown, this, [this, open] {
            // With a recovery offer still open nothing happens here, and the recoveryAnswered
            // connection below opens the clips instead.
            if (!window_->tabs()->recoveryPending()) open();
        });
        connect(tabs, &TabContainer::recoveryAnswered, this, open);
    }
}

// For example "calmgrain --x a.mov -- -b.mov" gives a.mov and -b.mov: --x is skipped as an option,
// while -b.mov comes after the bare "--". Whether a file exists is not checked.
QStringList ShellApp::filesFromArguments(const QStringList &arguments) {
    QStringList files;
    bool onlyFiles = false;
    for (const QString &a : arguments.mid(1)) {
        if (a.isEmpty()) continue;
        // Only the first "--" is swallowed; a second one is taken as a file name.
        if (!onlyFiles && a == QLatin1String("--")) {
            onlyFiles = true;
            continue;
        }
        if (!onlyFiles && a.startsWith(QLatin1Char('-'))) continue;
        const QUrl url(a);
        const QString path = url.isLocalFile() ? url.toLocalFile() : a;
        // A relative path is resolved against the current directory at the time of the call.
        files << QFileInfo(path).absoluteFilePath();
    }
    return files;
}

OnboardingView *ShellApp::onboarding() const {
    return onboarding_;
}
TrainingConsentView *ShellApp::consent() const {
    return consent_;
}
SettingsView *ShellApp::settings() const {
    return settings_;
}

// At most one settings window exists at a time. settings_ turns null when that window is closed
// and deleted, so the next call builds a new one with fresh values.
void ShellApp::openSettings() {
    if (settings_) {
        settings_->show();
        settings_->raise();
        settings_->activateWindow();
        return;
    }
    SettingsView::Deps d;
    d.prefs = &Preferences::shared();
    d.dialogs = dialogs_.get();
    // Passed as a function, so the view gets the current count whenever it asks and not the one
    // from the time of opening.
    d.pendingStorageBytes = [] { return TrainingServices::store().pendingStorageBytes(); };
    d.gpuName = [] { return QString::fromStdString(metal_tf_device_name()); };
    d.shortVersion = VersionInfo::shortVersion();
    d.logFile = ErrorLogger::shared().logFile();
    d.moviesFolder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    DBusDesktopFeedback *feedback = feedback_.get();
    d.reveal = [feedback](const QString &path) { feedback->reveal(path); };
    d.supportHost = QString::fromLatin1(kSupportHost);
    d.supportUrl = QUrl(QString::fromLatin1(kSupportURL));
    // Its own window, made when opened and dropped when closed.
    settings_ = new SettingsView(std::move(d));
    // The view has no parent, so closing deletes it; one still open at the end is deleted by the
    // destructor.
    settings_->setAttribute(Qt::WA_DeleteOnClose);
    settings_->setWindowIcon(AppArt::icon());
    settings_->show();
}

// The jobs stop first. The settings window goes next because it uses the dialogs and the feedback,
// then the sequencer because its callbacks use the window and its tabs, and then the window. The
// services follow as ordinary members.
ShellApp::~ShellApp() {
    shutdown();
    delete settings_;
    firstRun_.reset();
    window_.reset();
}

void ShellApp::show() {
    window_->placeOnScreen();
    window_->show();
    if (options_.splash)
        window_->startWithSplash();
    else
        window_->startWithoutSplash();
}

// Can run twice in one quit, from aboutToQuit and again from the destructor. Without a window
// there is nothing to stop.
void ShellApp::shutdown() {
    if (!window_) return;
    window_->saveGeometryState();
    window_->tabs()->shutdownAll(EngineJob::kStopTimeoutMs);
    // Done last, once the tabs' work has been told to stop. A process that ends without getting
    // here leaves its snapshots for the next start.
    window_->tabs()->forgetSnapshots();
}

// The inner block decides the order of the end: the shell is destroyed first, then the log
// routing, and the QApplication only when the function returns.
int ShellApp::run(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calmgrain"));
    QApplication::setDesktopFileName(QStringLiteral("calmgrain"));
    QApplication::setWindowIcon(AppArt::icon());
    ui::theme::applyToApplication();
    const ui::FocusRing focusRing;

    int code = 0;
    {
        // The core's messages join the log file while the window application
        // runs; a headless run keeps them on standard error only.
        CoreLogSink coreLog(ErrorLogger::shared());
        ScopedLogSink routed(coreLog);
        Options options;
        // arguments() needs the application object, so the words are read here and not before it
        // is made.
        options.files = filesFromArguments(QCoreApplication::arguments());
        ShellApp shell(options);
        shell.show();
        // Quitting stops every tab's work first: each engine's jobs are
        // cancelled and joined (bounded) while the services they use still
        // exist.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, &ShellApp::shutdown);
        code = QApplication::exec();
    }
    // Waits outside the block, so that lines logged while the shell was being destroyed are
    // included.
    ErrorLogger::shared().waitUntilIdle();
    return code;
}
