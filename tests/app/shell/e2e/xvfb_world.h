// The one QApplication of an in-process window test program, on an Xvfb
// server of its own, with the program's data folders and settings in a fresh
// HOME; and the writing of screenshots into <build>/screens/.
#pragma once

#include <QApplication>
#include <QString>
#include <QTemporaryDir>

class QWidget;

namespace testkit {

struct XvfbWorld {
    QString display;
    QTemporaryDir home;
    QApplication *app = nullptr;  // lives for the test program, never torn down at exit
    bool ready = false;
};

// Made on first use; `ready` is false where no Xvfb is installed. The
// first-run sheets are marked shown, so tests that want them reset the flags.
XvfbWorld &xvfbWorld();

// Writes the widget's picture as <build>/screens/<name>.png and checks it
// has the widget's size and is not blank.
void shoot(QWidget *w, const QString &name);

}  // namespace testkit
