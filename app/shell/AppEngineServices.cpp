#include "app/shell/AppEngineServices.h"

#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "app/engine/Remux.h"
#include "app/shell/DBusDesktopFeedback.h"
#include "app/shell/TrainingDataManager.h"
#include "app/shell/TrainingServices.h"

namespace AppEngineServices {

DBusDesktopFeedback &desktopFeedback() {
    static auto *instance = new DBusDesktopFeedback();  // lives for the process
    return *instance;
}

EngineServices forSession() {
    EngineServices s;
    s.core = CoreApi::real();
    s.preferences = &Preferences::shared();
    s.feedback = &desktopFeedback();
    s.logger = &ErrorLogger::shared();
    s.flushTrainingData = [] { TrainingServices::store().flush(); };
    s.remux = [](const QString &output, const QString &source, std::int32_t firstFrame) {
        remuxAudioAndTimecode(output, source, firstFrame);
    };
    return s;
}

}  // namespace AppEngineServices
