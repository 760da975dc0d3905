#include "app/shell/ShellApp.h"

#include <QApplication>
#include <QDesktopServices>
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

namespace {

// The update check's alerts as the program's own alerts.
class DialogPrompter : public UpdatePrompter {
public:
    explicit DialogPrompter(ui::Dialogs &dialogs) : dialogs_(dialogs) {}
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

}  // namespace

const char *ShellApp::launchFormat() { return "Calmgrain %1 launched"; }

int ShellApp::run(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calmgrain"));
    QApplication::setDesktopFileName(QStringLiteral("calmgrain"));
    ui::theme::applyToApplication();

    ErrorLogger &logger = ErrorLogger::shared();
    logger.log(ErrorLogger::Level::Info, QString::fromUtf8(launchFormat()).arg(VersionInfo::versionForLog()),
               ErrorLogger::sourceId(__FILE__), __LINE__);
    // Notifications on this desktop need no permission; the uploader is
    // started (when consent is on) by the training services.
    TrainingServices::startForWindowApp();

    DBusDesktopFeedback feedback;
    ui::Dialogs dialogs;
    DialogPrompter prompter(dialogs);
    UpdateChecker updates(prompter, QUrl(Preferences::shared().updateFeedURL()), VersionInfo::versionForUpdateCheck());

    TabContainer::Deps deps;
    deps.store = &SessionPersistenceManager::shared();
    deps.dialogs = &dialogs;
    deps.sessionDeps = [&feedback] {
        SessionModel::Deps d;
        d.engineServices.feedback = &feedback;
        return d;
    };
    MainWindow::Hooks hooks;
    hooks.checkForUpdates = [&updates] { updates.checkForUpdates(); };
    hooks.about = [&dialogs] {
        dialogs.showAlert(nullptr,
                          {QStringLiteral("About Calmgrain"),
                           QStringLiteral("Calmgrain ") + VersionInfo::shortVersion(),
                           {{QStringLiteral("OK")}}},
                          [](int) {});
    };
    auto window = std::make_unique<MainWindow>(deps, hooks);
    window->resize(1260, 900);
    window->show();
    window->tabs()->setUp();

    // Quitting stops every tab's work first: each engine's jobs are
    // cancelled and joined (bounded) while the services they use still exist.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&window] {
        if (window) window->tabs()->shutdownAll(EngineJob::kStopTimeoutMs);
    });
    const int code = QApplication::exec();
    window.reset();
    logger.waitUntilIdle();
    return code;
}
