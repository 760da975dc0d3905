#include "app/shell/training/TrainingServices.h"

#include <cstdlib>

#include "app/engine/AppPaths.h"
#include "app/engine/Preferences.h"
#include "app/engine/VersionInfo.h"
#include "app/shell/training/PreferencesTrainingSettings.h"
#include "app/shell/training/TrainingDataManager.h"
#include "app/shell/training/TrainingDataUploader.h"
#include "app/shell/training/TrainingHooks.h"

namespace TrainingServices {

namespace {

bool g_headless = false;

}  // namespace

PreferencesTrainingSettings &settings() {
    static auto *instance = new PreferencesTrainingSettings(
        Preferences::shared(), VersionInfo::shortVersion(), /*directWrites=*/g_headless);
    return *instance;
}

TrainingDataManager &store() {
    static auto *instance = new TrainingDataManager(AppPaths::trainingDataDir(), settings());
    return *instance;
}

TrainingDataUploader &uploader() {
    static auto *instance = new TrainingDataUploader(
        store(), settings(),
        TrainingDataUploader::Options{QString::fromLatin1(Preferences::kBuiltInTrainingEndpoint)});
    return *instance;
}

void startForWindowApp() {
    TrainingDataUploader &up = uploader();
    store().setBatchWrittenHook([&up] { up.uploadPending(); });
    QObject::connect(&settings(), &PreferencesTrainingSettings::consentWithdrawn, &settings(),
                     [] { store().deleteAllLocalData(); });
    TrainingHooks::install(store(), settings());
    if (settings().consent()) up.uploadPending();
}

void flush() {
    store().flush();
}

void installForHeadless() {
    g_headless = true;
    TrainingHooks::install(store(), settings());
    // The runner ends the process with exit(): a batch being written then is
    // finished first, so no full batch is lost half-written.
    std::atexit([] { store().waitUntilIdle(); });
}

}  // namespace TrainingServices
