#include "app/shell/ShellApp.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLayout>
#include <QMessageBox>

#include "app/engine/AppPaths.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "app/engine/VersionInfo.h"
#include "app/shell/DBusDesktopFeedback.h"
#include "app/shell/MainWindow.h"
#include "app/shell/SessionPersistenceManager.h"
#include "app/shell/TrainingServices.h"
#include "app/shell/UpdateChecker.h"
#include "app/ui/Dialogs.h"
#include "app/ui/Theme.h"

// The update check's alerts as the program's own alerts.
class ShellApp::Prompter : public UpdatePrompter {
public:
    explicit Prompter(ui::Dialogs &dialogs) : dialogs_(dialogs) {}
    void showAlert(const QString &title, const QString &message, std::function<void()> done) override {
        dialogs_.showAlert(nullptr, {title, message, {{QStringLiteral("OK")}}}, [done](int) { done(); });
    }
    void askToDownload(const QString &title, const QString &message,
                       std::function<void(bool)> done) override {
        dialogs_.showAlert(nullptr,
                           {title, message,
                            {{QStringLiteral("Download")}, {QStringLiteral("Later"), ui::AlertButton::Role::Cancel}}},
                           [done](int button) { done(button == 0); });
    }
    void openUrl(const QUrl &url) override { QDesktopServices::openUrl(url); }

private:
    ui::Dialogs &dialogs_;
};

const char *ShellApp::launchFormat() { return "Calmgrain %1 launched"; }

ShellApp::ShellApp() {
    ErrorLogger::shared().log(ErrorLogger::Level::Info,
                              QString::fromUtf8(launchFormat()).arg(VersionInfo::versionForLog()),
                              ErrorLogger::sourceId(__FILE__), __LINE__);
    // Notifications on this desktop need no permission; the uploader is
    // started (when consent is on) by the training services.
    TrainingServices::startForWindowApp();

    dialogs_ = std::make_unique<ui::Dialogs>();
    feedback_ = std::make_unique<DBusDesktopFeedback>();
    prompter_ = std::make_unique<Prompter>(*dialogs_);
    updates_ = std::make_unique<UpdateChecker>(*prompter_, QUrl(Preferences::shared().updateFeedURL()),
                                               VersionInfo::versionForUpdateCheck());

    TabContainer::Deps deps;
    deps.store = &SessionPersistenceManager::shared();
    deps.dialogs = dialogs_.get();
    DBusDesktopFeedback *feedback = feedback_.get();
    deps.sessionDeps = [feedback] {
        SessionModel::Deps d;
        d.engineServices.feedback = feedback;
        return d;
    };
    MainWindow::Hooks hooks;
    UpdateChecker *updates = updates_.get();
    hooks.checkForUpdates = [updates] { updates->checkForUpdates(); };
    ui::Dialogs *dialogs = dialogs_.get();
    hooks.about = [dialogs] {
        dialogs->showAlert(nullptr,
                           {QStringLiteral("About Calmgrain"),
                            QStringLiteral("Calmgrain ") + VersionInfo::shortVersion(),
                            {{QStringLiteral("OK")}}},
                           [](int) {});
    };
    window_ = std::make_unique<MainWindow>(deps, hooks);
    // The window is as large as a session view and its tab strip: the views
    // have a fixed size, so a larger window would only show empty margins.
    window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
}

ShellApp::~ShellApp() {
    shutdown();
    window_.reset();
}

void ShellApp::show() {
    window_->show();
    window_->tabs()->setUp();
}

void ShellApp::shutdown() {
    if (window_) window_->tabs()->shutdownAll(EngineJob::kStopTimeoutMs);
}

int ShellApp::run(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calmgrain"));
    QApplication::setDesktopFileName(QStringLiteral("calmgrain"));
    ui::theme::applyToApplication();

    int code = 0;
    {
        ShellApp shell;
        shell.show();
        // Quitting stops every tab's work first: each engine's jobs are
        // cancelled and joined (bounded) while the services they use still
        // exist.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, &ShellApp::shutdown);
        code = QApplication::exec();
    }
    ErrorLogger::shared().waitUntilIdle();
    return code;
}
