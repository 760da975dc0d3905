#include <cstdio>
#include <cstring>

#include "accel/accel_bridge.h"
#include "app/engine/HeadlessRunner.h"
#include "app/shell/SessionWindow.h"
#include "app/shell/TrainingServices.h"

int main(int argc, char **argv) {
    accel_install_bridge();
    // The command line hands over before anything of the window application
    // exists: a headless run needs no display and makes no GUI object.
    auto hasArg = [&](const char *arg) {
        for (int i = 0; i < argc; ++i)
            if (std::strcmp(argv[i], arg) == 0) return true;
        return false;
    };
    if (hasArg("--headless")) {
        // Only a collecting run needs the training store (and its folder).
        if (hasArg("--contribute-data")) TrainingServices::installForHeadless();
        HeadlessRunner::run(argc, argv);
    }
    // One session in a plain window, until the tabbed shell takes over.
    if (hasArg("--session")) return SessionWindow::run(argc, argv);
    std::fprintf(stderr,
                 "calmgrain: the window application is not available in this build; run "
                 "\"calmgrain --session\" for one session window or "
                 "\"calmgrain --headless --input <clip>\"\n");
    return 2;
}
