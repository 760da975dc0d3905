/*
 * Each operation is passed straight to the attached engine with its arguments unchanged. The
 * engine is held through a QPointer, which turns null when the engine is destroyed, so a call made
 * before attach() or after the engine's end does nothing and reports nothing. Callers therefore
 * cannot tell a dropped request from an accepted one.
 */
#include "app/shell/EngineSessionActions.h"

void EngineSessionActions::analyze(const QString &path) {
    if (engine_) engine_->analyze(path);
}

void EngineSessionActions::cancelAnalysis() {
    if (engine_) engine_->cancelAnalysis();
}

void EngineSessionActions::showSourceFrame(const QString &path, int frame) {
    if (engine_) engine_->showSourceFrame(path, frame);
}

// Strength and spatialStrength are both floats, so swapping them would still compile; keep this
// order here and in setWatchFolder().
void EngineSessionActions::generatePreview(const QString &path, int frame,
                                           std::int32_t windowSize, float strength,
                                           float spatialStrength) {
    if (engine_) engine_->generatePreview(path, frame, windowSize, strength, spatialStrength);
}

void EngineSessionActions::prepareScrubGenerator(const QString &path) {
    if (engine_) engine_->prepareScrubGenerator(path);
}

void EngineSessionActions::requestScrubThumbnail(qint64 frame) {
    if (engine_) engine_->requestScrubThumbnail(frame);
}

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
