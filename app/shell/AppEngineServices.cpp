#include "app/shell/AppEngineServices.h"

#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "app/engine/Remux.h"
#include "app/shell/TrainingDataManager.h"
#include "app/shell/TrainingServices.h"

namespace AppEngineServices {

EngineServices forSession(DesktopFeedback &feedback, std::shared_ptr<OutputClaims> claims) {
    EngineServices s;
    s.core = CoreApi::real();
    s.preferences = &Preferences::shared();
    s.feedback = &feedback;
    s.outputClaims = std::move(claims);
    s.logger = &ErrorLogger::shared();
    s.flushTrainingData = [] { TrainingServices::store().flush(); };
    s.remux = [](const QString &output, const QString &source, std::int32_t firstFrame) {
        remuxAudioAndTimecode(output, source, firstFrame);
    };
    return s;
}

}  // namespace AppEngineServices
