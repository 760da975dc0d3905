// The batch queue of one engine: the sequential run (one item after another,
// one completion notice for the whole run) and the all-at-once run (every
// pending item started together, a log line per failed item, no notice).
//
// Every queue job has its own handle, so a cancel reaches only the job it
// names. A job's output name is settled when it starts (OutputClaims): an
// earlier file there is never replaced unless the user chose that path, and
// the core keeps a stopped job's frames under a name of their own.
//
// Each sequential run is a chain with its own token: a job that returns from
// a chain that was stopped ("Cancel All") and started again does not start
// the next item, so two chains never run side by side.
//
// Main thread only, except isOwnOutput.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/engine/JobHost.h"
#include "app/engine/QueueItem.h"

class QueueRunner : public QObject {
    Q_OBJECT

  public:
    // Jobs of an all-at-once run under way together; the others wait (still
    // shown as processing) for a free place. The core runs one job at a time
    // anyway (its accelerators and writer slot are process-wide), so a second
    // job only stands ready behind the first, to start the moment it ends
    // while the first one's audio copy and output move still go on.
    static constexpr int kParallelLimit = 2;

    QueueRunner(QueueHost &host, QObject *parent);

    // Starts (or continues) the sequential run when the host's
    // isQueueRunning is set: the first pending item runs, then the next, until
    // none is left.
    void processQueue();
    // Starts every pending item together unless a queue run is under way.
    void processQueueConcurrently();
    // Cancels the one item's job (or, in an all-at-once run, its turn).
    void cancelItem(const QUuid &id);
    // Cancels every queue job and every waiting all-at-once item.
    void cancelAll();
    // The program or the session is going away: every queue job is cancelled
    // and what it wrote is removed; no result is recorded any more.
    void abandon();

    bool isParallelRunActive() const { return parallel_; }
    // Queue jobs whose core call has not returned yet.
    int runningJobCount() const;
    // The queue job working on the item, if any.
    EngineJob *jobFor(const QUuid &id) const;
    // True for an output (final or working name) a queue job of this engine
    // has written or is writing; safe on any thread.
    bool isOwnOutput(const QString &path) const;

  signals:
    // An all-at-once run ended (every item done or failed).
    void parallelRunEnded();

  private:
    // An item of an all-at-once run, prepared at the start of the run (so
    // every job uses the session's settings of that moment), waiting for a
    // place.
    struct Waiting {
        QUuid id;
        PreparedJob job;
    };

    void startNext(std::uint64_t chain);
    void finishChainItem(std::uint64_t chain, const QUuid &id, int result, const QString &text);
    void startWaiting();
    void finishParallelItem(const QUuid &id, int result, const QString &text = {});
    void failParallelItem(const QUuid &id, const QString &message, const QString &detail);

    PreparedJob prepare(const QueueItem &item) const;
    // Settles the item's output name (a free one unless replaceExisting) and
    // holds it while the job runs; the item's row shows the name.
    void claim(const QUuid &id, PreparedJob &job, bool replaceExisting);
    void release(const QUuid &id);
    // Starts the item's job; onFinished runs on the main thread with its result
    // and, for a finished run, the text of the frames it replaced (empty when
    // none), for a failed one its reason.
    EngineJob *launch(const QUuid &id, PreparedJob job,
                      std::function<void(int, const QString &)> onFinished);
    void setStatus(const QUuid &id, const QueueItemStatus &status,
                   bool onlyWhileProcessing = false);
    std::optional<QueueItem> find(const QUuid &id) const;
    static QString outputKey(const QString &path);

    QueueHost &host_;
    std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);

    std::uint64_t chain_ = 0;
    QPointer<EngineJob> chainJob_;

    bool parallel_ = false;
    // A sequential run was asked for while the all-at-once run went on.
    bool resumeAfterParallel_ = false;
    QList<Waiting> waiting_;
    QHash<QUuid, QPointer<EngineJob>> jobs_;  // every queue job under way, by item
    QHash<QUuid, QString> writing_;           // item -> claimed output, while its job runs

    mutable std::mutex ownMutex_;
    QSet<QString> ownOutputs_;
};
