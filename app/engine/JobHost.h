// What the engine's job objects (clip analysis, preview, scrub thumbnails,
// batch queue, watched folder) are handed in place of their engine: the core,
// the log and the jobs their work runs in. They publish what they find by
// their own signals, which the engine connects to its fields, so none of them
// knows the engine.
#pragma once

#include <QList>
#include <QString>

#include "app/engine/CoreApi.h"
#include "app/engine/EngineJob.h"
#include "app/engine/JobSpec.h"
#include "app/engine/QueueItem.h"

class ErrorLogger;
class OutputClaims;

class JobHost {
  public:
    virtual const CoreApi &core() const = 0;
    virtual ErrorLogger &logger() const = 0;
    // Runs work as a job on the job pool, owned by the host until it
    // finished (deleted after its finished signal). Work that takes the
    // core's turn goes in the pool's core lane.
    virtual EngineJob *startJob(EngineJob::Work work,
                                JobPool::Lane lane = JobPool::Lane::General) = 0;
    // A job the session's reset cancels (analysis, preview).
    virtual void addSessionJob(EngineJob *job) = 0;

  protected:
    ~JobHost() = default;
};

// What the batch queue and the watched folder work with besides: the queue
// itself and how its jobs are prepared, run, named and announced.
class QueueHost : public JobHost {
  public:
    virtual QList<QueueItem> queue() const = 0;
    virtual void setQueue(const QList<QueueItem> &queue) = 0;
    virtual bool isQueueRunning() const = 0;
    virtual void setQueueRunning(bool running) = 0;
    // Whether new items use the ML denoiser (the session's switch).
    virtual bool useML() const = 0;
    // The configuration rule: spec plus the session's settings, read now.
    virtual PreparedJob prepareJob(const JobSpec &spec) const = 0;
    // denoise_file of a prepared job, then the remux when it applies.
    virtual EngineJob::Work coreRunWork(PreparedJob job) const = 0;
    // The outputs being written, shared with every other session.
    virtual OutputClaims &outputClaims() const = 0;
    // Completion sound, badge and notification of a finished run.
    virtual void notifyCompletion(bool success, const QString &name, int count,
                                  const QString &replaced = {}) = 0;

  protected:
    ~QueueHost() = default;
};
