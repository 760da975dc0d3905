// The analysis of a newly loaded clip: how much it moves (the core's motion
// probe, with progress) and which camera made it at which ISO (the metadata
// probe, matched against the camera noise profiles). Results are published
// by signals on the main thread.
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
#include <optional>

#include "app/engine/EngineJob.h"
#include "app/engine/JobHost.h"

class ClipAnalysis : public QObject {
    Q_OBJECT

  public:
    ClipAnalysis(JobHost &host, QObject *parent);

    // Cancels an analysis still going and starts one of path: started, then
    // progress until the motion probe ends with motionMeasured.
    void analyze(const QString &path);
    // Stops the running analysis; its results are dropped and nothing is
    // published.
    void cancel();
    // Makes every result still on its way stale (called by the engine's
    // reset, which clears what they would publish).
    void invalidate();

    std::uint64_t generation() const { return generation_; }
    EngineJob *motionJob() const { return motionJob_; }

  signals:
    // An analysis began.
    void started();
    // The motion probe's share done, 0..1, while it works.
    void progressed(double fraction);
    // The probe ended: its median and largest motion (zero when it failed).
    void motionMeasured(float median, float maximum);
    // The camera's findings, each absent when the clip does not say (the
    // noise suggestion and its profile when a camera profile matches).
    void cameraFound(const std::optional<QString> &model, const std::optional<int> &iso,
                     const std::optional<float> &sigma, const std::optional<QString> &profile);

  private:
    void finishMotion(std::uint64_t generation, EngineJob *job, int result, float median,
                      float maximum);
    void finishCamera(std::uint64_t generation, int result, const QString &camera, int iso);

    JobHost &host_;
    std::uint64_t generation_ = 0;
    QPointer<EngineJob> motionJob_;
};
