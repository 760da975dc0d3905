// The window application: the launch line in the log, the training upload
// when consent is on, the main window with its session tabs, and the quit
// handling that cancels and joins every tab's jobs before the process ends.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <memory>

class DBusDesktopFeedback;
class FirstRunSequencer;
class MainWindow;
class OnboardingView;
class SettingsView;
class TrainingConsentView;
class UpdateChecker;
class WindowState;
namespace ui {
class Dialogs;
struct Alert;
}  // namespace ui

class ShellApp : public QObject {
    Q_OBJECT
  public:
    // Made after the QApplication, on the main thread. Writes the launch
    // line and starts the pending upload when consent is on; the window is
    // shown by show().
    struct Options {
        bool splash = true;  // false: the tabs at once (tests that drive a session)
        // Clips to open in tabs once the tabs are up (the command line).
        QStringList files;
    };

    ShellApp() : ShellApp(Options{}) {}
    explicit ShellApp(Options options);
    ~ShellApp() override;

    MainWindow *window() const { return window_.get(); }
    ui::Dialogs &dialogs() const { return *dialogs_; }
    FirstRunSequencer &firstRun() const { return *firstRun_; }
    // The open sheets and settings window, null when not open.
    OnboardingView *onboarding() const;
    TrainingConsentView *consent() const;
    SettingsView *settings() const;

    // Shows the window: the splash, then the tabs (recovery offer included)
    // and the first-run sheets after it.
    void show();
    // Opens the settings window, or raises the open one.
    void openSettings();
    // The end of a normal quit: cancels and joins every tab's jobs (bounded;
    // the services they use still exist while this runs) and drops the
    // tabs' snapshots, so no recovery is offered at the next start.
    void shutdown();

    // Runs the window application until it quits; returns its exit code.
    static int run(int argc, char **argv);
    // The clips named on a command line (after the program's name): paths,
    // made absolute, or file URLs; options and an empty word are skipped,
    // and everything after "--" is a file.
    static QStringList filesFromArguments(const QStringList &arguments);
    // The launch message for a version text: "Calmgrain <version> launched".
    static const char *launchFormat();
    // Help > About: the version, what the program does and where it runs.
    static ui::Alert aboutAlert();

  private:
    class Prompter;

    std::unique_ptr<ui::Dialogs> dialogs_;
    std::unique_ptr<DBusDesktopFeedback> feedback_;
    std::unique_ptr<Prompter> prompter_;
    std::unique_ptr<UpdateChecker> updates_;
    std::unique_ptr<WindowState> windowState_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<FirstRunSequencer> firstRun_;
    Options options_;
    QPointer<OnboardingView> onboarding_;
    QPointer<TrainingConsentView> consent_;
    QPointer<SettingsView> settings_;
};
