// The engine's queue and watched-folder operations, kept apart from the
// engine's own file: they hand over to QueueRunner and WatchIntake.
#include "app/engine/DenoiseEngine.h"
#include "app/engine/QueueRunner.h"
#include "app/engine/WatchIntake.h"

// Both ways of running the queue go through queueRunner_ without a null check, so it must exist
// before either is called.
void DenoiseEngine::processQueue() {
    queueRunner_->processQueue();
}

void DenoiseEngine::processQueueConcurrently() {
    queueRunner_->processQueueConcurrently();
}

// The id goes on unchanged and nothing comes back, so a caller cannot tell here whether an item
// matched.
void DenoiseEngine::cancelQueueItem(const QUuid &id) {
    queueRunner_->cancelItem(id);
}

void DenoiseEngine::cancelQueueJobs() {
    queueRunner_->cancelAll();
}

// An empty optional is handed on like a real folder, and no range is checked here.
void DenoiseEngine::setWatchFolder(const std::optional<QString> &folder, std::int32_t windowSize,
                                   float strength, float spatialStrength) {
    watchIntake_->setWatchFolder(folder, windowSize, strength, spatialStrength);
}

void DenoiseEngine::enqueueWatchedFile(const QString &path) {
    watchIntake_->enqueueWatchedFile(path);
}

QUrl DenoiseEngine::watchOutputURL(const QUrl &input) const {
    return watchIntake_->watchOutputURL(input);
}

// This and the two getters below ask the intake on each call; no copy is kept here that could go
// stale.
float DenoiseEngine::watchStrength() const {
    return watchIntake_->strength();
}

std::int32_t DenoiseEngine::watchWindowSize() const {
    return watchIntake_->windowSize();
}

float DenoiseEngine::watchSpatialStrength() const {
    return watchIntake_->spatialStrength();
}
