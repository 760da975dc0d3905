// The analysis of a newly loaded clip: how much it moves (the core's motion
// probe, with progress) and which camera made it at which ISO (the metadata
// probe, matched against the camera noise profiles). Results are published
// through the engine's fields on the main thread.
//
// Every analysis carries a generation number; a result whose generation is
// no longer current (a newer clip was loaded, or the engine was reset) is
// dropped on the main thread, so a slow probe of an earlier clip never
// publishes its camera or motion over the next clip's, and never stops
// another job's progress poller.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>

#include "app/engine/EngineJob.h"

class DenoiseEngine;

class ClipAnalysis : public QObject {
    Q_OBJECT

  public:
    explicit ClipAnalysis(DenoiseEngine *engine);

    // Cancels an analysis still going and starts one of path: the engine is
    // analyzing until the motion probe ends, then ready.
    void analyze(const QString &path);
    // Stops the running analysis; its results are dropped and the engine's
    // state is left as it is.
    void cancel();
    // Makes every result still on its way stale (called by the engine's
    // reset, which clears what they would publish).
    void invalidate();

    std::uint64_t generation() const { return generation_; }
    EngineJob *motionJob() const { return motionJob_; }

  private:
    void finishMotion(std::uint64_t generation, EngineJob *job, int result, float median,
                      float maximum);
    void finishCamera(std::uint64_t generation, int result, const QString &camera, int iso);

    DenoiseEngine *engine_;
    std::uint64_t generation_ = 0;
    QPointer<EngineJob> motionJob_;
};
