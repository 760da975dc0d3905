#include <cstring>

#include "accel/accel_bridge.h"
#include "accel/metal_tf.h"
#include "app/engine/HeadlessRunner.h"
#include "app/shell/ShellApp.h"
#include "app/shell/training/TrainingServices.h"
#include "platform/graph/graph_tensor.h"

int main(int argc, char **argv) {
    graph::single_threaded_blas();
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
        const bool contribute = hasArg("--contribute-data");
        if (contribute) TrainingServices::installForHeadless();
        HeadlessRunner::run(argc, argv,
                            {.computeDeviceName = [] { return metal_tf_device_name(); },
                             .beforeExit =
                                 [contribute] {
                                     if (contribute) TrainingServices::finishHeadless();
                                 }});
    }
    return ShellApp::run(argc, argv);
}
