// The engine's side of a watched folder: it owns the folder watcher, turns
// each reported camera file into a queue item with the settings chosen when
// watching began, and starts the sequential queue run when it is idle.
// Outputs land beside their input as "<name>_denoised.mov" (".braw" for a
// Blackmagic RAW input); the program's own outputs and hidden working files
// are never queued. The folder and whether it is watched are published by
// signals. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/engine/FolderWatcher.h"
#include "app/engine/JobHost.h"

class QueueRunner;

class WatchIntake : public QObject {
    Q_OBJECT

  public:
    WatchIntake(QueueHost &host, QueueRunner &runner, QObject *parent);
    ~WatchIntake() override;

    // Starts, replaces or (without a folder) stops watching; the three values
    // are kept for the items of files that arrive.
    void setWatchFolder(const std::optional<QString> &folder, std::int32_t windowSize,
                        float strength, float spatialStrength);
    // Queues one arrived file and starts the queue run when none is under way.
    void enqueueWatchedFile(const QString &path);
    // Where the output of a watched input goes.
    QUrl watchOutputURL(const QUrl &input) const;
    // Stops the watcher (quit, session closing); nothing is queued afterwards.
    void stop();

    // The settings of arriving files' items, chosen when watching began.
    float strength() const { return strength_; }
    std::int32_t windowSize() const { return windowSize_; }
    float spatialStrength() const { return spatialStrength_; }

    // Shorter waits for tests.
    void setTiming(FolderWatcher::Timing timing) { timing_ = timing; }

  signals:
    // Watching ended by itself (the folder was removed, or could not be
    // watched); the message says why, for the user.
    void watchEnded(const QString &message);
    // The folder watched (empty: none) and whether it is being watched.
    void folderChanged(const QUrl &folder);
    void watchingChanged(bool watching);

  private:
    void endWatching(const QString &message);

    QueueHost &host_;
    QueueRunner &runner_;
    float strength_ = DENOISE_DEFAULT_STRENGTH;
    std::int32_t windowSize_ = DENOISE_DEFAULT_WINDOW;
    float spatialStrength_ = 0;
    FolderWatcher::Timing timing_;
    std::unique_ptr<FolderWatcher> watcher_;
    // Tells a report of a replaced or stopped watcher from the current one's.
    std::uint64_t generation_ = 0;
};
