/*
 * Runs two independent jobs for a clip, one probing camera metadata and one probing motion, and
 * turns their results into signals. Each finished handler carries the generation current when its
 * analysis began and publishes only if that is still the current one. A new analysis, a cancel and
 * a reset all go through invalidate, which moves the generation on.
 */
#include "app/engine/ClipAnalysis.h"

#include <QFileInfo>

#include <memory>
#include <string>

#include "app/engine/CameraNoiseProfiles.h"

namespace {

constexpr int kCameraTextBytes = 256;

// The motion probe's progress into the analysis' record (its per-pair flow
// value is not shown).
int motionProgress(int pair, int pairs, void *ctx, float) {
    return progressCallback(pair, pairs, ctx);
}

struct MotionResult {
    float median = 0;
    float maximum = 0;
};

// Filled by the camera job and read by its finished handler.
struct CameraResult {
    QString camera;
    int iso = 0;
};

}  // namespace

ClipAnalysis::ClipAnalysis(JobHost &host, QObject *parent) : QObject(parent), host_(host) {}

void ClipAnalysis::invalidate() {
    // The generation moves on first, so results of both probes are stale from here. Only the
    // motion job is cancelled; a camera probe runs on and finishCamera drops what it finds.
    ++generation_;
    if (motionJob_) {
        motionJob_->cancel();
        motionJob_->stopPolling();
    }
    motionJob_ = nullptr;
}

void ClipAnalysis::cancel() {
    invalidate();
}

void ClipAnalysis::analyze(const QString &path) {
    invalidate();
    const std::uint64_t generation = generation_;
    emit started();

    // The metadata tool reads the path as an argument: an absolute path can
    // never be taken for one of its options.
    const std::string absolute = QFileInfo(path).absoluteFilePath().toStdString();
    const CoreApi &core = host_.core();

    // Shared between the job and the finished handler, so the record outlives whichever lets go of
    // it first.
    auto camera = std::make_shared<CameraResult>();
    EngineJob *cameraJob =
        host_.startJob([probe = core.probe_camera_metadata, absolute, camera](ProgressState &) {
            if (!probe) return -1;
            char text[kCameraTextBytes] = {};
            std::int32_t iso = 0;
            const int r = probe(absolute.c_str(), text, kCameraTextBytes, &iso);
            // Ends the text at the last byte even if the probe filled the whole buffer, since
            // fromUtf8 reads up to a terminator.
            text[kCameraTextBytes - 1] = '\0';
            camera->camera = QString::fromUtf8(text);
            camera->iso = iso;
            return r;
        });
    // The camera probe reports no progress, so there is nothing to poll for; its result comes
    // through finished.
    cameraJob->stopPolling();
    connect(cameraJob, &EngineJob::finished, this, [this, generation, camera](int r) {
        finishCamera(generation, r, camera->camera, camera->iso);
    });

    auto motion = std::make_shared<MotionResult>();
    EngineJob *motionJob =
        host_.startJob([probe = core.probe_motion, absolute, motion](ProgressState &progress) {
            if (!probe) return -1;
            float median = 0, maximum = 0;
            const int r = probe(absolute.c_str(), &median, &maximum, &motionProgress, &progress);
            motion->median = median;
            motion->maximum = maximum;
            return r;
        });
    motionJob_ = motionJob;
    host_.addSessionJob(motionJob);
    connect(motionJob, &EngineJob::polled, this,
            [this, generation](std::int32_t c, std::int32_t t) {
                if (generation != generation_) return;
                // The total is raised to at least 1 so that a total of 0 does not divide by zero.
                emit progressed(static_cast<double>(c) / static_cast<double>(std::max(t, 1)));
            });
    connect(motionJob, &EngineJob::finished, this, [this, generation, motionJob, motion](int r) {
        finishMotion(generation, motionJob, r, motion->median, motion->maximum);
    });
}

void ClipAnalysis::finishMotion(std::uint64_t generation, EngineJob *job, int result, float median,
                                float maximum) {
    // Only this job's own poller is stopped, whatever runs now.
    job->stopPolling();
    if (generation != generation_) return;
    motionJob_ = nullptr;
    // A failed probe still emits, with zeros, so that listeners learn the analysis has ended.
    emit motionMeasured(result == 0 ? median : 0, result == 0 ? maximum : 0);
}

void ClipAnalysis::finishCamera(std::uint64_t generation, int result, const QString &camera,
                                int iso) {
    // Unlike the motion probe, a failed camera probe publishes nothing.
    if (generation != generation_ || result != 0) return;
    const std::optional<NoiseSuggestion> s = suggestNoise(camera, iso);
    // The suggestion depends on the camera text alone: with an ISO below 1 the iso is absent, yet
    // a matching profile still gives its lowest level.
    emit cameraFound(camera.isEmpty() ? std::nullopt : std::optional<QString>(camera),
                     iso < 1 ? std::nullopt : std::optional<int>(iso),
                     s ? std::optional<float>(s->sigma) : std::nullopt,
                     s ? std::optional<QString>(s->profileName) : std::nullopt);
}
