// A session's batch queue and watched folder as the queue panel drives them:
// the queue and its jobs are the engine's, this is what a user can do to them.
#pragma once

#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

class DenoiseEngine;

class QueueModel {
  public:
    // The settings a watched folder's jobs are made with, read when one is chosen.
    struct WatchSettings {
        double windowSize = 0;
        float strength = 0;
        float spatialStrength = 0;
    };
    QueueModel(DenoiseEngine &engine, std::function<WatchSettings()> settings);

    // Starts the pending items one after another; nothing while a run of the
    // queue, or a job cancelled from it, is still under way.
    void startQueue();
    void cancelAllQueueItems();
    void clearQueue();
    void removeQueueItem(const QUuid &id);
    // A cancelled chooser passes nothing.
    void chooseWatchFolder(const std::optional<QString> &folder);
    void stopWatchFolder();

  private:
    DenoiseEngine &engine_;
    std::function<WatchSettings()> settings_;
};
