/*
 * Turns the queue panel's actions into calls on the engine, which holds the queue; this class
 * keeps no copy of it. Removing an item reads the engine's list, edits a local copy and sets it
 * back whole.
 */
#include "app/workspace/model/QueueModel.h"

#include "app/engine/DenoiseEngine.h"

QueueModel::QueueModel(DenoiseEngine &engine, std::function<WatchSettings()> settings)
    : engine_(engine), settings_(std::move(settings)) {}

void QueueModel::startQueue() {
    if (engine_.isQueueRunning()) return;
    // A job cancelled by Cancel All still ends on its own; a run started now
    // would take the next item beside it.
    for (const QueueItem &item : engine_.queue())
        if (item.status.is(QueueItemStatus::Kind::Processing)) return;
    engine_.setQueueRunning(true);
    engine_.processQueue();
}

void QueueModel::cancelAllQueueItems() {
    engine_.cancelQueueJobs();
    engine_.setQueueRunning(false);
}

void QueueModel::clearQueue() {
    engine_.setQueue({});
}

void QueueModel::removeQueueItem(const QUuid &id) {
    QList<QueueItem> queue = engine_.queue();
    queue.removeIf([&](const QueueItem &item) { return item.id == id; });
    engine_.setQueue(queue);
}

void QueueModel::chooseWatchFolder(const std::optional<QString> &folder) {
    // Leaves a folder that is already watched as it was; watching ends through stopWatchFolder
    // instead.
    if (!folder) return;
    // The settings are fetched once here and handed over as values, so the fractional window is
    // converted before the engine gets it.
    const WatchSettings s = settings_();
    engine_.setWatchFolder(folder, DenoiseEngine::windowSizeFromSetting(s.windowSize), s.strength,
                           s.spatialStrength);
}

void QueueModel::stopWatchFolder() {
    engine_.setWatchFolder(std::nullopt, 9, 1.0f, 0.0f);
}
