// The clips `calmgrain FILE...` and the desktop entry's %F hand the window.
#include <gtest/gtest.h>

#include <QDir>

#include "app/shell/ShellApp.h"

TEST(ShellApp, FilesFromTheCommandLine) {
    const QString cwd = QDir::currentPath();
    struct Case {
        QStringList args;
        QStringList files;
    };
    const Case cases[] = {
        {{"calmgrain"}, {}},
        {{"calmgrain", "/clips/a.mov", "b.braw"}, {"/clips/a.mov", cwd + "/b.braw"}},
        // Options (of Qt or unknown) are not files; an empty word is skipped.
        {{"calmgrain", "--verbose", "", "/clips/a.mov"}, {"/clips/a.mov"}},
        // File managers may pass URLs.
        {{"calmgrain", "file:///clips/with%20space.mov"}, {"/clips/with space.mov"}},
        // After "--" a name that starts with a dash is a file.
        {{"calmgrain", "--", "-odd.mov"}, {cwd + "/-odd.mov"}},
        {{"calmgrain", "/clips/../clips/a.mov"}, {"/clips/a.mov"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ShellApp::filesFromArguments(c.args), c.files) << c.args.join(' ').toStdString();
}
