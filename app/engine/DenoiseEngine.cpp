/*
 * Turns a session's settings and requests into jobs on the pool and publishes what they find. A
 * single run goes from startSingleRun(), which claims an output name, through prepareJob(), which
 * freezes the settings, to coreRunWork(), whose closure runs on a worker thread. Polls and the
 * finished signal lead back to pollSingleRun() and finishRun(), which change the state only for
 * the run that is still current. Analysis, preview, scrubbing, queue and watched folder live in
 * child objects. Published fields go through setters that signal only on a change.
 */
#include "app/engine/DenoiseEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QUuid>

#include <cmath>
#include <mutex>

#include "app/engine/AppResources.h"
#include "app/engine/ClipAnalysis.h"
#include "app/engine/CoreLogSink.h"
#include "app/engine/CoreTurn.h"
#include "app/engine/DesktopFeedback.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/FramePreview.h"
#include "app/engine/JobPool.h"
#include "app/engine/OutputClaims.h"
#include "app/engine/Preferences.h"
#include "app/engine/QueueRunner.h"
#include "app/engine/RunTexts.h"
#include "app/engine/ScrubThumbnails.h"
#include "app/engine/WatchIntake.h"
#include "core/denoise/run_params.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/io/log_sink.h"

namespace {

// The ML denoiser's window, whatever the setting.
constexpr std::int32_t kMLWindow = 5;

// Sets a published field and announces it when it really changed.
template <class T, class Signal>
void assign(DenoiseEngine *engine, T &field, const T &value, Signal signal) {
    // The field is stored before the signal goes out, so a slot that reads the property sees the
    // new value. A float NaN never equals itself and would be announced on each call.
    if (field == value) return;
    field = value;
    emit(engine->*signal)(field);
}

}  // namespace

DenoiseEngine::DenoiseEngine(EngineServices services, QObject *parent)
    : QObject(parent), services_(std::move(services)) {
    // Both shared services are filled in before the helper objects are built from this engine,
    // because outputClaims() and startJob() dereference them without a check.
    if (!services_.outputClaims) services_.outputClaims = std::make_shared<OutputClaims>();
    if (!services_.jobPool) services_.jobPool = std::make_shared<JobPool>();
    // An entry left empty in the table counts as not available; calling an empty std::function
    // would throw.
    isGPUAvailable_ = services_.core.gpu_available && services_.core.gpu_available();
    isMLAvailable_ = services_.core.ml_available && services_.core.ml_available();
    analysis_ = new ClipAnalysis(*this, this);
    preview_ = new FramePreview(*this, services_.personMask, this);
    scrub_ = new ScrubThumbnails(*this, this);
    queueRunner_ = new QueueRunner(*this, this);
    // The intake takes the queue runner by reference, so the runner has to exist first.
    watchIntake_ = new WatchIntake(*this, *queueRunner_, this);
    connectJobs();
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { shutdown(); });
}

DenoiseEngine::~DenoiseEngine() {
    // The jobs have to stop here, while the members still exist: QObject deletes its children only
    // after this class's own members are gone.
    shutdown();
}

void DenoiseEngine::connectJobs() {
    connect(analysis_, &ClipAnalysis::started, this,
            [this] { setState(EngineState::analyzing(0)); });
    connect(analysis_, &ClipAnalysis::progressed, this, [this](double fraction) {
        // Progress that arrives after the state has moved on must not bring the analyzing state
        // back.
        if (state_.is(EngineState::Kind::Analyzing)) setState(EngineState::analyzing(fraction));
    });
    connect(analysis_, &ClipAnalysis::motionMeasured, this, [this](float median, float maximum) {
        // Both motion values are stored before the ready state is announced, so a listener to that
        // state can read them at once.
        setMotionAvg(median);
        setMotionMax(maximum);
        setState(EngineState::ready());
    });
    connect(analysis_, &ClipAnalysis::cameraFound, this,
            [this](const std::optional<QString> &model, const std::optional<int> &iso,
                   const std::optional<float> &sigma, const std::optional<QString> &profile) {
                setCameraModel(model);
                setDetectedISO(iso);
                setSuggestedSigma(sigma);
                setMatchedProfile(profile);
            });

    connect(preview_, &FramePreview::loadingChanged, this, &DenoiseEngine::setPreviewLoading);
    connect(preview_, &FramePreview::waitingChanged, this, &DenoiseEngine::setPreviewWaiting);
    connect(preview_, &FramePreview::denoisedReady, this, &DenoiseEngine::setPreviewImage);
    connect(preview_, &FramePreview::originalReady, this, &DenoiseEngine::setOriginalPreviewImage);
    connect(preview_, &FramePreview::overlayReady, this, &DenoiseEngine::setMaskOverlayImage);
    connect(preview_, &FramePreview::failed, this, [this](const QString &text) {
        // A run or an analysis under way keeps its state (and its Cancel);
        // the failure is in the log.
        if (state_.kind != EngineState::Kind::Processing &&
            state_.kind != EngineState::Kind::Analyzing && canStartRun())
            setState(EngineState::failed(QStringLiteral("Preview failed: ") + text));
    });

    connect(scrub_, &ScrubThumbnails::clipChanged, this,
            [this](const QUrl &clip) { setScrubGeneratorURL(clip); });
    connect(scrub_, &ScrubThumbnails::fpsChanged, this, [this](float fps) { setScrubFPS(fps); });
    connect(scrub_, &ScrubThumbnails::thumbnailReady, this, &DenoiseEngine::setScrubThumbnail);

    connect(watchIntake_, &WatchIntake::folderChanged, this, &DenoiseEngine::setWatchFolderURL);
    connect(watchIntake_, &WatchIntake::watchingChanged, this, &DenoiseEngine::setWatching);
}

Preferences &DenoiseEngine::preferences() const {
    return services_.preferences ? *services_.preferences : Preferences::shared();
}

ErrorLogger &DenoiseEngine::logger() const {
    return services_.logger ? *services_.logger : ErrorLogger::shared();
}

std::optional<QString> DenoiseEngine::hotPixelProfilePath() {
    // The static is initialised once, even with several threads calling, and a missing resource is
    // remembered as well: it is not looked for again in this process.
    static const std::optional<QString> path = []() -> std::optional<QString> {
        const auto p = AppResources::path("S1M2_hotpixels", "bin");
        if (!p) return std::nullopt;
        return QString::fromStdString(*p);
    }();
    return path;
}

bool DenoiseEngine::remuxFlag(OutputFormat outputFormat, std::int32_t inputFormat) {
    return output_remux(outputFormat, inputFormat);
}

bool DenoiseEngine::carriesSourceTracks(OutputFormat outputFormat, std::int32_t inputFormat) {
    return output_carries_source_tracks(outputFormat, inputFormat);
}

std::int32_t DenoiseEngine::windowSizeFromSetting(double setting) {
    // NaN passes through std::clamp unchanged and has no integer value, so it is turned into 0
    // first. The clamp comes before the cast because converting a double outside the 32-bit range
    // is undefined. For example 7.9 gives 7, -2.5 gives -2 and 1e12 gives 2147483647.
    if (std::isnan(setting)) return 0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(setting), -2147483648.0, 2147483647.0));
}

// ---- jobs ----

PreparedJob DenoiseEngine::prepareJob(const JobSpec &spec) const {
    // Settings, preferences and clip findings are copied into the job now, so a change made while
    // it waits or runs does not reach it.
    PreparedJob job;
    job.inputPath = spec.inputPath.toStdString();
    job.outputPath = spec.outputPath.toStdString();
    if (!darkFrameURL_.isEmpty()) job.darkFramePath = darkFrameURL_.toLocalFile().toStdString();
    if (const auto hp = hotPixelProfilePath()) job.hotPixelPath = hp->toStdString();

    DenoiseCConfig &c = job.config;
    // With ML on, the window asked for is ignored and the config carries 5.
    c.window_size = spec.useML ? kMLWindow : spec.windowSize;
    c.strength = spec.strength;
    c.noise_sigma = 0;
    c.spatial_strength = spec.spatialStrength;
    c.use_ml = spec.useML ? 1 : 0;
    c.dark_frame_path = nullptr;  // filled on the worker from darkFramePath
    // A dark frame chosen by hand wins: the automatic one is requested only while no file is set.
    c.auto_dark_frame = autoDarkFrame_ && darkFrameURL_.isEmpty() ? 1 : 0;
    c.hotpixel_profile_path = nullptr;  // filled on the worker from hotPixelPath
    // Zero stands for a clip whose ISO was not found.
    c.detected_iso = detectedISO_.value_or(0);
    c.use_cnn_postfilter = cnnPostfilterByDefault ? 1 : 0;
    c.protect_subjects = protectSubjects_ ? 1 : 0;
    c.invert_mask = invertMask_ ? 1 : 0;
    c.motion_avg = motionAvg_;
    c.start_frame = spec.startFrame;
    c.end_frame = spec.endFrame;
    c.temporal_filter_mode = temporalFilterMode_;
    c.output_format = spec.outputFormat;
    c.collect_training_data = preferences().trainingDataConsent() ? 1 : 0;

    job.startFrame = spec.startFrame;
    job.endFrame = spec.endFrame;
    // The input's format decides the remux together with the output format. Without a detector it
    // is passed on as -1, unknown.
    const std::int32_t inputFormat =
        services_.core.detect_format ? services_.core.detect_format(job.inputPath.c_str()) : -1;
    job.remux = remuxFlag(spec.outputFormat, inputFormat);
    return job;
}

EngineJob::Work DenoiseEngine::coreRunWork(PreparedJob job) const {
    // The core table and the remux function are copied into the closure, so the worker does not
    // reach back into the engine for them. The logger is captured by reference and has to outlive
    // the job.
    return [core = services_.core, remux = services_.remux, &log = logger(),
            job = std::move(job)](ProgressState &progress) mutable -> int {
        DenoiseCConfig cfg = job.config;
        // The C pointers are taken only now, from the strings this closure owns. Set earlier, they
        // could dangle, since moving a short std::string also moves the place of its characters.
        cfg.dark_frame_path = job.darkFramePath ? job.darkFramePath->c_str() : nullptr;
        cfg.hotpixel_profile_path = job.hotPixelPath ? job.hotPixelPath->c_str() : nullptr;
        // The run's own lines, apart from any other run's, and its failure.
        CoreLogSink runLog(log);
        // The config only points at the log sink and at the job's error record; both live until
        // the core call below has returned.
        cfg.logger = run_logger_to(runLog);
        cfg.error = &progress.error;
        CoreTurn turn(progress, core.run_lock);
        // A job cancelled while waiting ends with the same code as a cancelled run, without having
        // called the core.
        if (!turn.held()) return DENOISE_CANCELLED;
        const int r = core.denoise_file(job.inputPath.c_str(), job.outputPath.c_str(), &cfg,
                                        &progressCallback, &progress, &progress.report);
        // The turn ends before the tracks are copied, so the next job can use the core meanwhile.
        // The early return above leaves nothing to release.
        turn.release();
        // A run that stopped early keeps its frames as a shorter movie of its
        // own name; the sound and timecode of those frames go with them.
        const std::string written = r == DENOISE_OK ? job.outputPath : progress.report.output_path;
        // Nothing is copied when the run kept no output or when the output is a folder, since
        // isFile() holds for regular files only. Success is not required: a partial movie takes
        // this path too.
        if (!written.empty() && QFileInfo(QString::fromStdString(written)).isFile() && job.remux &&
            core.detect_format &&
            carriesSourceTracks(job.config.output_format,
                                core.detect_format(job.inputPath.c_str()))) {
            if (remux) {
                // The first frame of the range goes along so that the copied tracks start where
                // the picture does. Nothing is returned, so the run's result stays as it is.
                remux(QString::fromStdString(written), QString::fromStdString(job.inputPath),
                      job.startFrame);
            } else {
                static std::once_flag once;
                // The warning is logged once per process, however many runs would have needed the
                // copy.
                std::call_once(once, [] {
                    CG_LOG_WARNING(
                        "DenoiseEngine: audio and timecode are not copied in this build");
                });
            }
        }
        return r;
    };
}

EngineJob *DenoiseEngine::startJob(EngineJob::Work work, JobPool::Lane lane) {
    // Making the engine the parent is also what registers the job: jobs() and shutdown() find
    // their jobs among the engine's children.
    auto *job = new EngineJob(std::move(work), *services_.jobPool, lane, this);
    // Deleted once its finished signal has reached every receiver.
    connect(job, &EngineJob::finished, job, &QObject::deleteLater, Qt::QueuedConnection);
    return job;
}

QList<EngineJob *> DenoiseEngine::jobs() const {
    // A finished job stays a child until its deferred deletion, hence the test for isRunning().
    QList<EngineJob *> out;
    for (QObject *child : children())
        if (auto *job = qobject_cast<EngineJob *>(child); job && job->isRunning()) out.append(job);
    return out;
}

void DenoiseEngine::cancelAllJobs() {
    // This only raises the flags; the jobs end later, on their own threads. shutdown() is the one
    // that waits.
    for (EngineJob *job : jobs()) job->cancel();
}

void DenoiseEngine::shutdown(int timeoutMs) {
    // Both the application's quit signal and the destructor come here; the second call does
    // nothing.
    if (shutDown_) return;
    shutDown_ = true;
    // The sources of new jobs are stopped before the children are collected, so that none is
    // started behind the list's back.
    watchIntake_->stop();
    queueRunner_->abandon();
    // Unlike jobs(), this list also takes finished jobs, as the objects themselves are deleted at
    // the end.
    QList<EngineJob *> all;
    for (QObject *child : children())
        if (auto *job = qobject_cast<EngineJob *>(child)) all.append(job);
    // Every job is cancelled before the first wait, so they wind down side by side instead of one
    // after another.
    for (EngineJob *job : all) {
        job->cancel();
        job->stopPolling();
    }
    // One clock bounds all the waits together. With a limit of 5000 ms and 3200 ms already spent,
    // the next worker gets 1800 ms; once the limit has passed, the rest get 0.
    QElapsedTimer clock;
    clock.start();
    for (EngineJob *job : all)
        job->waitForWorker(static_cast<int>(std::max<qint64>(0, timeoutMs - clock.elapsed())));
    // Their results are no longer handed back: the session is going away.
    for (EngineJob *job : all) delete job;
}

void DenoiseEngine::addSessionJob(EngineJob *job) {
    // The list holds QPointers, so a job deleted after it finished reads as null here; its entry
    // stays until reset() clears the list.
    sessionJobs_.append(job);
}

std::int32_t DenoiseEngine::windowUsed(double setting) const {
    // The clip's motion does not narrow the ML window; only the other path passes through the
    // motion rule.
    if (useML_) return kMLWindow;
    return denoise_motion_window(windowSizeFromSetting(setting), motionAvg_);
}

// ---- single-file run ----

bool DenoiseEngine::canStartRun() const {
    // A handle already deleted reads as null and counts as free. After shutdown() the answer stays
    // false.
    return !(singleRun_ && singleRun_->isRunning()) && !shutDown_;
}

void DenoiseEngine::updateCanStartRun() {
    // canStartRun_ holds only the last announced answer, while canStartRun() works it out afresh.
    // This has to be called wherever the answer may have changed, or the views keep the old one.
    assign(this, canStartRun_, canStartRun(), &DenoiseEngine::canStartRunChanged);
}

bool DenoiseEngine::startSingleRun(const JobSpec &spec) {
    // A second start while the run works would write the same output twice.
    if (!canStartRun()) return false;
    // The processing state is set before the job exists because publishRunProgress() drops polls
    // in any other state. The dash fills the text until there are counts.
    setState(EngineState::processing(0, 0, 0, QStringLiteral("\u2014"), 0));
    JobSpec own = spec;
    own.useML = useML_;  // a single run follows the session's ML switch
    // An earlier output keeps its name; this run takes a free one.
    own.outputPath = outputClaims().claim(spec.outputPath, spec.replaceExisting);
    // The job is prepared after the claim, so that it writes to the claimed name and not to the
    // one asked for.
    PreparedJob prepared = prepareJob(own);
    // finishRun() receives this URL to give back the claimed name, even if the core kept the
    // output under another one.
    const QUrl outputURL = QUrl::fromLocalFile(own.outputPath);
    EngineJob *job = startJob(coreRunWork(std::move(prepared)), JobPool::Lane::Core);
    // The previous run has ended, but its handle may not be deleted yet; its polling stops before
    // the new job takes its place.
    if (singleRun_) singleRun_->stopPolling();
    singleRun_ = job;
    singleRunCurrent_ = true;
    progressState_ = job->progress();
    // Forgetting the last badge lets the new run's first percentage through, even if it equals the
    // previous run's last one.
    lastBadge_ = -1;
    connect(job, &EngineJob::polled, this,
            [this, job](std::int32_t c, std::int32_t t) { pollSingleRun(job, c, t); });
    connect(job, &EngineJob::finished, this,
            [this, job, outputURL](int r) { finishRun(job, outputURL, r); });
    updateCanStartRun();
    return true;
}

void DenoiseEngine::cancelSingleRun() {
    // The cancel goes through the shared record, which stays valid after the job object has been
    // deleted.
    if (progressState_) progressState_->requestCancel();
}

bool DenoiseEngine::publishRunProgress(EngineJob *job, std::int32_t c, std::int32_t t) {
    // Polls are dropped from a job that was replaced, or that reset() or analyze() let go of.
    if (job != singleRun_ || !singleRunCurrent_) return false;
    if (!state_.is(EngineState::Kind::Processing)) return false;
    setState(EngineState::processing(RunTexts::runProgress(*job->progress(), c, t)));
    return true;
}

void DenoiseEngine::pollSingleRun(EngineJob *job, std::int32_t c, std::int32_t t) {
    if (!publishRunProgress(job, c, t)) return;
    // A total of 0, not yet known, counts as no progress and avoids a division by zero.
    const double progress = t < 1 ? 0.0 : static_cast<double>(c) / t;
    // The percentage is cut, not rounded, and only 1 to 99 shows a badge. So 37 of 120 frames
    // gives 30, 1 of 300 gives 0 and clears the badge, and 300 of 300 gives 100 and clears it too.
    const int p = static_cast<int>(std::clamp(progress, 0.0, 1.0) * 100.0);
    setBadge(p >= 1 && p <= 99 ? p : -1);
}

void DenoiseEngine::setBadge(int percent) {
    // Many polls fall on the same percentage; the desktop is called only when it changes.
    if (percent == lastBadge_) return;
    lastBadge_ = percent;
    if (!services_.feedback) return;
    if (percent < 0)
        services_.feedback->clearProgressBadge();
    else
        services_.feedback->setProgressBadge(percent);
}

void DenoiseEngine::finishRun(EngineJob *job, const QUrl &claimedURL, int r) {
    // The claim is given back whatever the result, so that the name does not stay taken after a
    // failed or cancelled run.
    outputClaims().release(claimedURL.toLocalFile());
    // Where the output is now: the claimed name, or where the core kept it.
    const std::string &kept = job->progress()->report.output_path;
    const QUrl outputURL =
        kept.empty() ? claimedURL : QUrl::fromLocalFile(QString::fromStdString(kept));
    // A short run can end before the first poll: the run's last counts are
    // what its end reports (frames, rate), not the start's zeros.
    if (r == DENOISE_OK) {
        // This has to come before singleRunCurrent_ is cleared below, or publishRunProgress()
        // would refuse the counts.
        const ProgressState &p = *job->progress();
        publishRunProgress(job, p.current.load(), p.total.load());
    }
    // Whether the run is current is noted before the flag falls. The branches below use the note:
    // a run that was let go still reaches the log, but changes neither state nor badge and
    // notifies nobody.
    const bool current = job == singleRun_ && singleRunCurrent_;
    if (job == singleRun_) singleRunCurrent_ = false;
    const QString name = QFileInfo(outputURL.toLocalFile()).fileName();
    // A cancel is not a failure: it is not logged as an error and sends no notification.
    if (r == DENOISE_CANCELLED) {
        if (current) {
            // The user is told where the frames done went: the run's end
            // shows no file otherwise.
            const QString partial = QString::fromStdString(kept);
            if (!partial.isEmpty() && QFileInfo::exists(partial))
                setState(EngineState::cancelled(
                    outputURL, QString::fromUtf8("Cancelled. The frames done so far are kept as "
                                                 "\u201c%1\u201d.")
                                   .arg(QDir::toNativeSeparators(partial))));
            else
                setState(EngineState::cancelled());
            // Nothing else clears a cancelled run's percentage.
            setBadge(-1);
        }
    } else if (r != DENOISE_OK) {
        const QString text = RunTexts::failureMessage(r, job->progress()->error);
        // Text and name are filled in by one arg() call, so a percent sign followed by a digit
        // inside the failure text is not taken for a placeholder.
        logger().logError(
            QStringLiteral("Denoise failed (code %1): %2 \u2014 %3").arg(r).arg(text, name),
            ErrorLogger::sourceId(__FILE__), __LINE__);
        if (current) {
            setState(EngineState::failed(text));
            notifyCompletion(false, name, 1);
        }
    } else {
        // A run that had to replace unreadable frames finished, but its output
        // is not the clip as shot: it is said wherever the run's end is shown.
        const QString replaced =
            QString::fromStdString(denoise_replaced_frames_text(job->progress()->report));
        if (!replaced.isEmpty())
            logger().logError(QStringLiteral("Denoise finished with replaced frames: %1 \u2014 %2")
                                  .arg(replaced, name),
                              ErrorLogger::sourceId(__FILE__), __LINE__);
        if (current) {
            setState(EngineState::done(outputURL, replaced));
            notifyCompletion(true, name, 1, replaced);
        }
        // This runs after any successful run, also one that is no longer current.
        if (services_.flushTrainingData) services_.flushTrainingData();
    }
    updateCanStartRun();
}

void DenoiseEngine::notifyCompletion(bool success, const QString &name, int count,
                                     const QString &replaced) {
    const Preferences &prefs = preferences();
    const bool sound = prefs.playSoundOnCompletion();
    const bool notify = prefs.showNotificationOnCompletion();
    DesktopFeedback *fb = services_.feedback;
    // Replaced frames want the user's attention as a failure does.
    if (sound && fb)
        fb->playSound(success && replaced.isEmpty() ? DesktopFeedback::Sound::Success
                                                    : DesktopFeedback::Sound::Failure);
    // The badge is cleared directly, since setBadge(-1) would skip the call when the last badge is
    // already -1. It happens even with sound and notifications both switched off.
    lastBadge_ = -1;
    if (fb) fb->clearProgressBadge();
    if (!notify || !fb) return;
    QString title;
    QString body;
    // A failure takes precedence over replaced frames, and those over plain success; the sound
    // above treats the first two alike.
    if (!success) {
        title = QStringLiteral("Denoise Failed");
        body = name + QStringLiteral(" could not be processed.");
        // A queue's failure must not hide the items that finished damaged.
        if (!replaced.isEmpty()) body += QStringLiteral(" ") + replaced + QStringLiteral(".");
    } else if (!replaced.isEmpty()) {
        title = QStringLiteral("Denoise Complete with Replaced Frames");
        body = name + QStringLiteral(": ") + replaced + QStringLiteral(".");
    } else {
        title = QStringLiteral("Denoise Complete");
        // One file is announced by its name, more by their number: a count of 12 reads "12 files
        // processed successfully."
        body = count < 2
                   ? name + QStringLiteral(" is ready.")
                   : QString::number(count) + QStringLiteral(" files processed successfully.");
    }
    fb->postNotification(QUuid::createUuid().toString(QUuid::WithoutBraces), title, body);
}

void DenoiseEngine::reset() {
    // The run is cancelled but singleRun_ is kept, so canStartRun() stays false until its worker
    // has ended.
    if (singleRun_) {
        singleRun_->cancel();
        singleRun_->stopPolling();
    }
    // With the flag down, the cancelled run's end can no longer overwrite the idle state set
    // below.
    singleRunCurrent_ = false;
    for (const QPointer<EngineJob> &job : sessionJobs_)
        if (job) {
            job->cancel();
            job->stopPolling();
        }
    sessionJobs_.clear();
    analysis_->invalidate();
    preview_->invalidate();
    if (progressState_) progressState_->requestCancel();
    // The clip's findings are cleared before the state goes idle, so a listener to that state does
    // not read the old clip's values.
    setMotionAvg(0);
    setMotionMax(0);
    setPreviewImage({});
    setOriginalPreviewImage({});
    setMaskOverlayImage({});
    setPreviewLoading(false);
    setPreviewWaiting(false);
    setCameraModel(std::nullopt);
    setDetectedISO(std::nullopt);
    setSuggestedSigma(std::nullopt);
    setMatchedProfile(std::nullopt);
    // The chosen dark frame goes with the clip; later jobs fall back to the automatic one if
    // autoDarkFrame_ is on.
    setDarkFrameURL({});
    setState(EngineState::idle());
}

// ---- clip analysis, preview and scrub thumbnails ----

void DenoiseEngine::analyze(const QString &path) {
    // A run still going would end over the analysis' state.
    if (singleRun_) {
        singleRun_->cancel();
        singleRun_->stopPolling();
    }
    // The old run may still finish after the analysis has begun; its end then leaves the state
    // alone.
    singleRunCurrent_ = false;
    if (progressState_) progressState_->requestCancel();
    analysis_->analyze(path);
}

void DenoiseEngine::cancelAnalysis() {
    analysis_->cancel();
}

void DenoiseEngine::generatePreview(const QString &path, int frame, std::int32_t windowSize,
                                    float strength, float spatialStrength) {
    // The preview goes through prepareJob() like a run, so it gets the same configuration rule.
    // The output path is left empty in this spec.
    JobSpec spec;
    spec.inputPath = QFileInfo(path).absoluteFilePath();
    spec.strength = strength;
    spec.windowSize = windowSize;
    spec.spatialStrength = spatialStrength;
    spec.useML = useML_;
    // The window is passed as asked for, while the prepared config holds 5 when ML is on.
    preview_->generate(path, frame, windowSize, prepareJob(spec), protectSubjects_, invertMask_);
}

void DenoiseEngine::showSourceFrame(const QString &path, int frame) {
    preview_->showSource(path, frame);
}

void DenoiseEngine::prepareScrubGenerator(const QString &path) {
    scrub_->prepare(path);
}

void DenoiseEngine::requestScrubThumbnail(qint64 frame) {
    scrub_->request(frame);
}

// ---- published fields ----

void DenoiseEngine::setState(const EngineState &s) {
    assign(this, state_, s, &DenoiseEngine::stateChanged);
}
void DenoiseEngine::setMotionAvg(float v) {
    // This value also steers jobs: prepareJob() hands it to the core and windowUsed() limits the
    // window by it.
    assign(this, motionAvg_, v, &DenoiseEngine::motionAvgChanged);
}
void DenoiseEngine::setMotionMax(float v) {
    assign(this, motionMax_, v, &DenoiseEngine::motionMaxChanged);
}
void DenoiseEngine::setPreviewImage(const FrameImage &v) {
    assign(this, previewImage_, v, &DenoiseEngine::previewImageChanged);
}
void DenoiseEngine::setOriginalPreviewImage(const FrameImage &v) {
    assign(this, originalPreviewImage_, v, &DenoiseEngine::originalPreviewImageChanged);
}
void DenoiseEngine::setMaskOverlayImage(const FrameImage &v) {
    assign(this, maskOverlayImage_, v, &DenoiseEngine::maskOverlayImageChanged);
}
void DenoiseEngine::setPreviewLoading(bool v) {
    assign(this, isPreviewLoading_, v, &DenoiseEngine::isPreviewLoadingChanged);
}
void DenoiseEngine::setPreviewWaiting(bool v) {
    assign(this, isPreviewWaiting_, v, &DenoiseEngine::isPreviewWaitingChanged);
}
void DenoiseEngine::setScrubThumbnail(const FrameImage &v) {
    assign(this, scrubThumbnail_, v, &DenoiseEngine::scrubThumbnailChanged);
}
void DenoiseEngine::setQueue(const QList<QueueItem> &v) {
    // Items compare by id and status only; a queue changes with any field.
    bool same = v.size() == queue_.size();
    // A different length has already set same to false, so the loop never reads past the shorter
    // queue.
    for (qsizetype i = 0; same && i < v.size(); ++i) same = v[i].sameAs(queue_[i]);
    if (same) return;
    queue_ = v;
    emit queueChanged(queue_);
}
void DenoiseEngine::setQueueRunning(bool v) {
    assign(this, isQueueRunning_, v, &DenoiseEngine::isQueueRunningChanged);
}
void DenoiseEngine::setWatchFolderURL(const QUrl &v) {
    assign(this, watchFolderURL_, v, &DenoiseEngine::watchFolderURLChanged);
}
void DenoiseEngine::setWatching(bool v) {
    assign(this, isWatching_, v, &DenoiseEngine::isWatchingChanged);
}
void DenoiseEngine::setCameraModel(const std::optional<QString> &v) {
    assign(this, cameraModel_, v, &DenoiseEngine::cameraModelChanged);
}
void DenoiseEngine::setDetectedISO(const std::optional<int> &v) {
    assign(this, detectedISO_, v, &DenoiseEngine::detectedISOChanged);
}
void DenoiseEngine::setSuggestedSigma(const std::optional<float> &v) {
    assign(this, suggestedSigma_, v, &DenoiseEngine::suggestedSigmaChanged);
}
void DenoiseEngine::setMatchedProfile(const std::optional<QString> &v) {
    assign(this, matchedProfile_, v, &DenoiseEngine::matchedProfileChanged);
}
void DenoiseEngine::setUseML(bool v) {
    // Jobs already prepared keep the mode they were built with; the switch counts from the next
    // one.
    assign(this, useML_, v, &DenoiseEngine::useMLChanged);
}
void DenoiseEngine::setTemporalFilterMode(TemporalFilterMode v) {
    assign(this, temporalFilterMode_, v, &DenoiseEngine::temporalFilterModeChanged);
}
void DenoiseEngine::setProtectSubjects(bool v) {
    assign(this, protectSubjects_, v, &DenoiseEngine::protectSubjectsChanged);
}
void DenoiseEngine::setInvertMask(bool v) {
    assign(this, invertMask_, v, &DenoiseEngine::invertMaskChanged);
}
void DenoiseEngine::setDarkFrameURL(const QUrl &v) {
    // An empty URL means no file, which lets the automatic dark frame apply again.
    assign(this, darkFrameURL_, v, &DenoiseEngine::darkFrameURLChanged);
}
void DenoiseEngine::setAutoDarkFrame(bool v) {
    // The switch has no effect on a job while a dark frame file is set.
    assign(this, autoDarkFrame_, v, &DenoiseEngine::autoDarkFrameChanged);
}
