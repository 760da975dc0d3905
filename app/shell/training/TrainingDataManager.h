// The training-patch store: screens the patch pairs the core hands over,
// writes every 20 accepted ones as a batch file, keeps "manifest.json" (the
// batch files and their upload state) and keeps the folder under its cap.
// All file work runs on one serial queue; the operations marked "queued"
// return at once.
//
// Consent is looked at on the queue: while it is off, patches are dropped and
// nothing is written. Manifest names are trusted only in the form this store
// writes ("batch_XXXXXXXX-XXX.cgpatch"), so a manifest edited by hand can
// never make the uploader send, or the cap delete, any other file.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "app/shell/training/SerialQueue.h"
#include "app/shell/training/TrainingPatch.h"
#include "app/shell/training/TrainingSettings.h"

class TrainingDataManager {
  public:
    static constexpr qint64 kMaxStorageBytes = 500LL * 1024 * 1024;
    static constexpr std::size_t kBatchThreshold = 20;

    // A store over storageDir (made now with its parents; a failure is
    // ignored). maxStorageBytes is the cap; tests make it small.
    TrainingDataManager(QString storageDir, TrainingSettings &settings,
                        qint64 maxStorageBytes = kMaxStorageBytes);
    ~TrainingDataManager();
    TrainingDataManager(const TrainingDataManager &) = delete;
    TrainingDataManager &operator=(const TrainingDataManager &) = delete;

    // Called on the queue after each batch file is written (the uploader's
    // start). Set once, before patches arrive.
    void setBatchWrittenHook(std::function<void()> hook);

    void addPatch(TrainingPatch patch);      // queued
    void flush();                            // queued: writes a partial batch
    void markUploaded(const QString &name);  // queued
    void deleteAllLocalData();               // queued

    // Reading only, on the caller's thread.
    // The pending batch files that exist, in manifest order, as paths.
    QStringList pendingBatches() const;
    qint64 pendingStorageBytes() const;

    // Blocks until the work queued before the call is done (tests, shutdown).
    void waitUntilIdle();
    // Runs what is queued, then ends the queue's thread; operations queued
    // later are dropped. For a process about to end: nothing of the store
    // may still run while the process's static objects are destroyed. Only
    // once nothing else posts to the store.
    void close();
    const QString &storageDir() const { return storageDir_; }
    QString manifestPath() const;

    // The acceptance test: planes of 2 x W x H bytes, few clipped samples,
    // not mostly unchanged, a noisy plane that is not constant.
    static bool isAcceptablePatch(const TrainingPatch &patch);
    // "batch_" + 8 and 3 upper-case hex digits joined by '-' + ".cgpatch".
    static bool isBatchFileName(const QString &name);

  private:
    void post(std::function<void()> task);
    void addPatchOnQueue(TrainingPatch patch);
    void writeBatch();
    void appendManifestEntry(const QString &name, qint64 patchCount, const QString &status);
    void enforceStorageLimit();

    QString storageDir_;
    TrainingSettings &settings_;
    qint64 maxStorageBytes_;
    std::function<void()> batchWritten_;
    std::vector<TrainingPatch> currentBatch_;  // queue only
    std::unique_ptr<SerialQueue> queue_;
};
