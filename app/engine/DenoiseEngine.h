// One session's engine: it turns what the session asks for into core jobs,
// each with its own handle (EngineJob) on the shared job pool, and publishes what the views show as
// properties whose NOTIFY signals fire on the main thread after the value
// changed (and only when it did).
//
// Every operation is called on the main thread and returns at once; core
// calls run on the pool's threads. At quit, and when the engine is destroyed,
// every job is cancelled and waited for (bounded), so no job's work outlives
// its engine.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/CoreApi.h"
#include "app/engine/EngineJob.h"
#include "app/engine/EngineState.h"
#include "app/engine/FrameImage.h"
#include "app/engine/JobHost.h"
#include "app/engine/PersonMask.h"
#include "app/engine/ProgressState.h"
#include "app/engine/QueueItem.h"

class ClipAnalysis;
class DesktopFeedback;
class ErrorLogger;
class OutputClaims;
class FramePreview;
class JobPool;
class Preferences;
class ScrubThumbnails;
class QueueRunner;
class WatchIntake;

// What an engine works with besides its own fields. Defaults: the real core,
// the shared preferences and logger, no desktop feedback, nothing to flush.
struct EngineServices {
    CoreApi core = CoreApi::real();
    Preferences *preferences = nullptr;   // null: Preferences::shared()
    DesktopFeedback *feedback = nullptr;  // null: no desktop feedback
    ErrorLogger *logger = nullptr;        // null: ErrorLogger::shared(), reached on first entry
    // Flushes the training store's partly filled batch after a successful run.
    std::function<void()> flushTrainingData;
    // Copies the source's first audio and timecode tracks into a finished
    // output from the given first frame on; called on the job's worker
    // thread, its outcome never changes the job's result. Empty: skipped.
    std::function<void(const QString &output, const QString &source, std::int32_t firstFrame)>
        remux;
    // The outputs jobs are writing, shared by the engines of one process so
    // that two sessions never pick one name. Null: the engine's own.
    std::shared_ptr<OutputClaims> outputClaims;
    // The threads the jobs work on, shared by the engines of one process so
    // that all sessions together stay within its bound. Null: the engine's own.
    std::shared_ptr<JobPool> jobPool;
    // The people in the preview's denoised picture, for the subject-protection
    // overlay. Empty: the preview shows no overlay.
    PersonMasker personMask;
};

class DenoiseEngine : public QObject, public QueueHost {
    Q_OBJECT
    Q_PROPERTY(EngineState state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(float motionAvg READ motionAvg WRITE setMotionAvg NOTIFY motionAvgChanged)
    Q_PROPERTY(float motionMax READ motionMax WRITE setMotionMax NOTIFY motionMaxChanged)
    Q_PROPERTY(
        FrameImage previewImage READ previewImage WRITE setPreviewImage NOTIFY previewImageChanged)
    Q_PROPERTY(FrameImage originalPreviewImage READ originalPreviewImage WRITE
                   setOriginalPreviewImage NOTIFY originalPreviewImageChanged)
    Q_PROPERTY(FrameImage maskOverlayImage READ maskOverlayImage WRITE setMaskOverlayImage NOTIFY
                   maskOverlayImageChanged)
    Q_PROPERTY(bool isPreviewLoading READ isPreviewLoading WRITE setPreviewLoading NOTIFY
                   isPreviewLoadingChanged)
    Q_PROPERTY(bool isPreviewWaiting READ isPreviewWaiting WRITE setPreviewWaiting NOTIFY
                   isPreviewWaitingChanged)
    Q_PROPERTY(FrameImage scrubThumbnail READ scrubThumbnail WRITE setScrubThumbnail NOTIFY
                   scrubThumbnailChanged)
    Q_PROPERTY(QList<QueueItem> queue READ queue WRITE setQueue NOTIFY queueChanged)
    Q_PROPERTY(
        bool isQueueRunning READ isQueueRunning WRITE setQueueRunning NOTIFY isQueueRunningChanged)
    Q_PROPERTY(QUrl watchFolderURL READ watchFolderURL WRITE setWatchFolderURL NOTIFY
                   watchFolderURLChanged)
    Q_PROPERTY(bool isWatching READ isWatching WRITE setWatching NOTIFY isWatchingChanged)
    Q_PROPERTY(std::optional<QString> cameraModel READ cameraModel WRITE setCameraModel NOTIFY
                   cameraModelChanged)
    Q_PROPERTY(std::optional<int> detectedISO READ detectedISO WRITE setDetectedISO NOTIFY
                   detectedISOChanged)
    Q_PROPERTY(std::optional<float> suggestedSigma READ suggestedSigma WRITE setSuggestedSigma
                   NOTIFY suggestedSigmaChanged)
    Q_PROPERTY(std::optional<QString> matchedProfile READ matchedProfile WRITE setMatchedProfile
                   NOTIFY matchedProfileChanged)
    Q_PROPERTY(bool isGPUAvailable READ isGPUAvailable CONSTANT)
    Q_PROPERTY(bool isMLAvailable READ isMLAvailable CONSTANT)
    Q_PROPERTY(bool useML READ useML WRITE setUseML NOTIFY useMLChanged)
    Q_PROPERTY(bool protectSubjects READ protectSubjects WRITE setProtectSubjects NOTIFY
                   protectSubjectsChanged)
    Q_PROPERTY(bool invertMask READ invertMask WRITE setInvertMask NOTIFY invertMaskChanged)
    Q_PROPERTY(QUrl darkFrameURL READ darkFrameURL WRITE setDarkFrameURL NOTIFY darkFrameURLChanged)
    Q_PROPERTY(
        bool autoDarkFrame READ autoDarkFrame WRITE setAutoDarkFrame NOTIFY autoDarkFrameChanged)
    Q_PROPERTY(bool canStartRun READ canStartRun NOTIFY canStartRunChanged)

  public:
    explicit DenoiseEngine(EngineServices services = {}, QObject *parent = nullptr);
    // The operations a session starts (analysis, previews, scrub thumbnails,
    // queue runs, the watched folder) are virtual: a test's engine plays
    // their part and publishes through the same fields.
    ~DenoiseEngine() override;

    // The hot-pixel profile among the resources, looked up once per process.
    static std::optional<QString> hotPixelProfilePath();
    // Whether a finished job is remuxed, by the output's rule in the format
    // catalogue for this input.
    static bool remuxFlag(OutputFormat outputFormat, std::int32_t inputFormat);
    // Whether a finished output gets the source's sound and timecode: the
    // remux flag, and only from a source that can carry them. Runs in the
    // window and headless runs follow the same rule.
    static bool carriesSourceTracks(OutputFormat outputFormat, std::int32_t inputFormat);
    // A window-size setting as the core's 32-bit window (truncated, clamped).
    static std::int32_t windowSizeFromSetting(double setting);
    // The window a run of this clip uses for a window-size setting: the ML
    // denoiser's own, and no more than the clip's motion allows (fast
    // motion would ghost across a wide window).
    std::int32_t windowUsed(double setting) const;
    // Whether runs (and the preview) apply the CNN post-filter after the
    // temporal filter. Off: its weights do not gain after the default
    // temporal filter on real footage at every noise level.
    static constexpr bool cnnPostfilterByDefault = false;

    // --- single-file run ---
    // Starts a run of spec (a whole clip or one range; the ML flag is the
    // engine's useML). Refused (false, nothing
    // changes) while this engine's previous single run is still working.
    bool startSingleRun(const JobSpec &spec);
    bool canStartRun() const;
    // Raises the single run's cancel flag; it then ends cancelled.
    void cancelSingleRun();
    // The single run's handle while it works (null otherwise).
    EngineJob *singleRunJob() const { return singleRun_; }
    // The progress record of the last single run; kept after it ends.
    std::shared_ptr<ProgressState> progressState() const { return progressState_; }

    // --- jobs: the seam the analysis, preview and queues build on ---
    // The configuration rule: spec plus the engine's settings and the
    // preferences, read now.
    PreparedJob prepareJob(const JobSpec &spec) const override;
    // Runs work as a job on the pool, owned by this engine until it finished
    // (deleted after its finished signal).
    EngineJob *startJob(EngineJob::Work work, JobPool::Lane lane = JobPool::Lane::General) override;
    // denoise_file of a prepared job, then the remux when it applies; the
    // work of a job (runs on the worker thread).
    EngineJob::Work coreRunWork(PreparedJob job) const override;
    // Every job still working.
    QList<EngineJob *> jobs() const;
    // Raises every job's cancel flag.
    void cancelAllJobs();
    // Cancels every job and waits for each worker, at most timeoutMs in all.
    // Called at quit and on destruction.
    void shutdown(int timeoutMs = EngineJob::kStopTimeoutMs);

    // Completion sound, badge clearing and notification ("Queue" as the name
    // for a queue run; count = files finished). replaced: the text of frames
    // a run had to replace (for a queue, how many items did), empty when none.
    void notifyCompletion(bool success, const QString &name, int count,
                          const QString &replaced = {}) override;

    // --- batch queue and watched folder (QueueRunner, WatchIntake) ---
    // Runs the pending items one after another while isQueueRunning is set
    // (the caller sets it first).
    virtual void processQueue();
    // Runs every pending item together unless a queue run is under way.
    virtual void processQueueConcurrently();
    // Cancels one item's job, or every queue job.
    void cancelQueueItem(const QUuid &id);
    virtual void cancelQueueJobs();
    // Watches folder (none: stops) and queues the camera files arriving there.
    virtual void setWatchFolder(const std::optional<QString> &folder, std::int32_t windowSize,
                                float strength, float spatialStrength);
    void enqueueWatchedFile(const QString &path);
    QUrl watchOutputURL(const QUrl &input) const;
    QueueRunner &queueRunner() const { return *queueRunner_; }
    WatchIntake &watchIntake() const { return *watchIntake_; }

    // Cancels the single run (and any analysis or preview job the engine
    // marks as session jobs), clears the clip's findings and goes idle. The
    // queue, the watched folder, the scrub fields and the job settings stay.
    void reset();
    // Jobs reset() cancels besides the single run (analysis, preview).
    void addSessionJob(EngineJob *job) override;

    // --- clip analysis, preview and scrub thumbnails ---
    // Motion and camera of a newly loaded clip: analyzing, then ready. Stops
    // a single run still going.
    virtual void analyze(const QString &path);
    // Stops the analysis only; its late results are dropped.
    virtual void cancelAnalysis();
    virtual void generatePreview(const QString &path, int frame, std::int32_t windowSize,
                                 float strength, float spatialStrength);
    // The frame as shot, published as the original picture alone.
    virtual void showSourceFrame(const QString &path, int frame);
    virtual void prepareScrubGenerator(const QString &path);
    // Debounced: only where the scrubber rests is rendered.
    virtual void requestScrubThumbnail(qint64 frame);
    ClipAnalysis &analysis() const { return *analysis_; }
    FramePreview &framePreview() const { return *preview_; }
    ScrubThumbnails &scrubThumbnails() const { return *scrub_; }

    // --- published fields ---
    EngineState state() const { return state_; }
    void setState(const EngineState &s);
    float motionAvg() const { return motionAvg_; }
    void setMotionAvg(float v);
    float motionMax() const { return motionMax_; }
    void setMotionMax(float v);
    FrameImage previewImage() const { return previewImage_; }
    void setPreviewImage(const FrameImage &v);
    FrameImage originalPreviewImage() const { return originalPreviewImage_; }
    void setOriginalPreviewImage(const FrameImage &v);
    FrameImage maskOverlayImage() const { return maskOverlayImage_; }
    void setMaskOverlayImage(const FrameImage &v);
    bool isPreviewLoading() const { return isPreviewLoading_; }
    void setPreviewLoading(bool v);
    // The preview's render waits for another job's use of the core.
    bool isPreviewWaiting() const { return isPreviewWaiting_; }
    void setPreviewWaiting(bool v);
    FrameImage scrubThumbnail() const { return scrubThumbnail_; }
    void setScrubThumbnail(const FrameImage &v);
    QList<QueueItem> queue() const override { return queue_; }
    void setQueue(const QList<QueueItem> &v) override;
    bool isQueueRunning() const override { return isQueueRunning_; }
    void setQueueRunning(bool v) override;
    QUrl watchFolderURL() const { return watchFolderURL_; }  // empty: none
    void setWatchFolderURL(const QUrl &v);
    bool isWatching() const { return isWatching_; }
    void setWatching(bool v);
    std::optional<QString> cameraModel() const { return cameraModel_; }
    void setCameraModel(const std::optional<QString> &v);
    std::optional<int> detectedISO() const { return detectedISO_; }
    void setDetectedISO(const std::optional<int> &v);
    std::optional<float> suggestedSigma() const { return suggestedSigma_; }
    void setSuggestedSigma(const std::optional<float> &v);
    std::optional<QString> matchedProfile() const { return matchedProfile_; }
    void setMatchedProfile(const std::optional<QString> &v);
    bool useML() const override { return useML_; }
    void setUseML(bool v);
    TemporalFilterMode temporalFilterMode() const { return temporalFilterMode_; }
    void setTemporalFilterMode(TemporalFilterMode v);
    bool protectSubjects() const { return protectSubjects_; }
    void setProtectSubjects(bool v);
    bool invertMask() const { return invertMask_; }
    void setInvertMask(bool v);
    QUrl darkFrameURL() const { return darkFrameURL_; }  // empty: none
    void setDarkFrameURL(const QUrl &v);
    bool autoDarkFrame() const { return autoDarkFrame_; }
    void setAutoDarkFrame(bool v);

    // --- plain fields ---
    bool isGPUAvailable() const { return isGPUAvailable_; }
    bool isMLAvailable() const { return isMLAvailable_; }
    float scrubFPS() const { return scrubFPS_; }
    void setScrubFPS(float v) { scrubFPS_ = v; }
    QUrl scrubGeneratorURL() const { return scrubGeneratorURL_; }
    void setScrubGeneratorURL(const QUrl &v) { scrubGeneratorURL_ = v; }
    // The settings of the watched folder's items, chosen when watching began.
    float watchStrength() const;
    std::int32_t watchWindowSize() const;
    float watchSpatialStrength() const;

    const EngineServices &services() const { return services_; }
    const CoreApi &core() const override { return services_.core; }
    Preferences &preferences() const;
    ErrorLogger &logger() const override;
    OutputClaims &outputClaims() const override { return *services_.outputClaims; }
    DesktopFeedback *feedback() const { return services_.feedback; }

  signals:
    void stateChanged(const EngineState &state);
    void motionAvgChanged(float value);
    void motionMaxChanged(float value);
    void previewImageChanged(const FrameImage &image);
    void originalPreviewImageChanged(const FrameImage &image);
    void maskOverlayImageChanged(const FrameImage &image);
    void isPreviewLoadingChanged(bool loading);
    void isPreviewWaitingChanged(bool waiting);
    void scrubThumbnailChanged(const FrameImage &image);
    void queueChanged(const QList<QueueItem> &queue);
    void isQueueRunningChanged(bool running);
    void watchFolderURLChanged(const QUrl &url);
    void isWatchingChanged(bool watching);
    void cameraModelChanged(const std::optional<QString> &model);
    void detectedISOChanged(const std::optional<int> &iso);
    void suggestedSigmaChanged(const std::optional<float> &sigma);
    void matchedProfileChanged(const std::optional<QString> &profile);
    void useMLChanged(bool on);
    void temporalFilterModeChanged(TemporalFilterMode mode);
    void protectSubjectsChanged(bool on);
    void invertMaskChanged(bool on);
    void darkFrameURLChanged(const QUrl &url);
    void autoDarkFrameChanged(bool on);
    void canStartRunChanged(bool can);

  private:
    // The job objects' findings into the published fields.
    void connectJobs();
    void pollSingleRun(EngineJob *job, std::int32_t current, std::int32_t total);
    // The processing state of the counters; false when the job is not the
    // current single run.
    bool publishRunProgress(EngineJob *job, std::int32_t current, std::int32_t total);
    void finishRun(EngineJob *job, const QUrl &outputURL, int result);
    void setBadge(int percent);  // -1 clears
    void updateCanStartRun();

    EngineServices services_;
    ClipAnalysis *analysis_ = nullptr;
    FramePreview *preview_ = nullptr;
    ScrubThumbnails *scrub_ = nullptr;
    QueueRunner *queueRunner_ = nullptr;  // children of the engine
    WatchIntake *watchIntake_ = nullptr;

    EngineState state_;
    float motionAvg_ = 0;
    float motionMax_ = 0;
    FrameImage previewImage_;
    FrameImage originalPreviewImage_;
    FrameImage maskOverlayImage_;
    bool isPreviewLoading_ = false;
    bool isPreviewWaiting_ = false;
    FrameImage scrubThumbnail_;
    QUrl scrubGeneratorURL_;
    float scrubFPS_ = 30;
    QList<QueueItem> queue_;
    bool isQueueRunning_ = false;
    QUrl watchFolderURL_;
    bool isWatching_ = false;
    std::optional<QString> cameraModel_;
    std::optional<int> detectedISO_;
    std::optional<float> suggestedSigma_;
    std::optional<QString> matchedProfile_;
    bool isGPUAvailable_ = false;
    bool isMLAvailable_ = false;
    bool useML_ = false;
    TemporalFilterMode temporalFilterMode_ = TemporalFilterMode::Nlm;
    bool protectSubjects_ = false;
    bool invertMask_ = false;
    QUrl darkFrameURL_;
    bool autoDarkFrame_ = true;

    std::shared_ptr<ProgressState> progressState_;
    QPointer<EngineJob> singleRun_;
    // False once reset() let go of the single run: its end then changes no state.
    bool singleRunCurrent_ = false;
    QList<QPointer<EngineJob>> sessionJobs_;
    int lastBadge_ = -1;
    bool canStartRun_ = true;
    bool shutDown_ = false;
};
