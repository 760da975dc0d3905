// The window application: the launch line in the log, the training upload
// when consent is on, the main window with its session tabs, and the quit
// handling that cancels and joins every tab's jobs before the process ends.
#pragma once

namespace ShellApp {

// Runs the window application until it quits; returns its exit code.
int run(int argc, char **argv);

// The launch message for a version text: "Calmgrain <version> launched".
const char *launchFormat();

}  // namespace ShellApp
