// One QApplication for a widget test program, made on first use; animations
// are off so every change shows its end state at once.
#pragma once

#include <QApplication>

#include "app/ui/Motion.h"

inline QApplication &guiApp() {
    static int argc = 1;
    static char name[] = "calmgrain-test";
    static char *argv[] = {name, nullptr};
    static QApplication *app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        ui::setAnimationsEnabled(false);
        return new QApplication(argc, argv);
    }();
    return *app;
}
