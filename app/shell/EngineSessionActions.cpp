#include "app/shell/EngineSessionActions.h"

void EngineSessionActions::analyze(const QString &) {
    if (engine_) engine_->setState(EngineState::ready());
}

void EngineSessionActions::cancelAnalysis() {}

void EngineSessionActions::generatePreview(const QString &, int, std::int32_t, float, float) {}

void EngineSessionActions::prepareScrubGenerator(const QString &) {}

void EngineSessionActions::requestScrubThumbnail(qint64) {}

void EngineSessionActions::processQueue() {
    if (engine_) engine_->processQueue();
}

void EngineSessionActions::processQueueConcurrently() {
    if (engine_) engine_->processQueueConcurrently();
}

void EngineSessionActions::cancelQueueJobs() {
    if (engine_) engine_->cancelQueueJobs();
}

void EngineSessionActions::setWatchFolder(const std::optional<QString> &folder,
                                          std::int32_t windowSize, float strength,
                                          float spatialStrength) {
    if (engine_) engine_->setWatchFolder(folder, windowSize, strength, spatialStrength);
}
