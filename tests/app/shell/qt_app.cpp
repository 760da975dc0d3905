#include "tests/app/shell/qt_app.h"

#include <QCoreApplication>

namespace testkit {

void ensure_qt_app() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "calmgrain-tests";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);  // kept for the whole test program
}

}  // namespace testkit
