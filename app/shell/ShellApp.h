// The window application: the launch line in the log, the training upload
// when consent is on, the main window with its session tabs, and the quit
// handling that cancels and joins every tab's jobs before the process ends.
#pragma once

#include <QObject>
#include <memory>

class DBusDesktopFeedback;
class MainWindow;
class UpdateChecker;
namespace ui {
class Dialogs;
}

class ShellApp : public QObject {
    Q_OBJECT
public:
    // Made after the QApplication, on the main thread. Writes the launch
    // line and starts the pending upload when consent is on; the window is
    // shown by show().
    ShellApp();
    ~ShellApp() override;

    MainWindow *window() const { return window_.get(); }
    ui::Dialogs &dialogs() const { return *dialogs_; }

    // Shows the window and sets up its tabs (recovery offer included).
    void show();
    // Cancels and joins every tab's jobs (bounded); the services they use
    // still exist while this runs.
    void shutdown();

    // Runs the window application until it quits; returns its exit code.
    static int run(int argc, char **argv);
    // The launch message for a version text: "Calmgrain <version> launched".
    static const char *launchFormat();

private:
    class Prompter;

    std::unique_ptr<ui::Dialogs> dialogs_;
    std::unique_ptr<DBusDesktopFeedback> feedback_;
    std::unique_ptr<Prompter> prompter_;
    std::unique_ptr<UpdateChecker> updates_;
    std::unique_ptr<MainWindow> window_;
};
