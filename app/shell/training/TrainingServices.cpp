#include "app/shell/training/TrainingServices.h"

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
}

void finishHeadless() {
    // Before exit(), not from an exit handler: objects first used on the
    // store's thread are destroyed before any handler registered earlier
    // runs, so a batch still being written would meet them destroyed.
    TrainingHooks::uninstall();
    store().close();
}

}  // namespace TrainingServices
