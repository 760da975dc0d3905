/*
 * Holds the state of one session and joins its engine to the preview, output, trim and queue
 * models. User actions and engine signals change fields inside an Action through assign, which
 * marks those that differ; when the outermost action ends, settle runs the reactions and emits the
 * changed fields together. A clip is checked and probed before it replaces the current one, and a
 * generation counter drops probes that were overtaken. Engine state changes drive the menu flags
 * and the run clock, and a timer saves snapshots from which appear can restore the session.
 */
#include "app/workspace/model/SessionModel.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include "app/engine/ClipProbe.h"
#include "app/engine/FormatCatalogue.h"
#include "app/engine/OutputClaims.h"
#include "app/engine/Preferences.h"
#include "app/workspace/model/AnalysisReadout.h"
#include "app/workspace/model/FormatColor.h"

namespace {

// Time between two autosave checks; a check writes nothing while the settings hash is unchanged.
constexpr int kAutoSaveMs = 5000;
constexpr int kElapsedMs = 1000;

template <class T>
void hashInto(std::size_t &h, const T &v) {
    // The running hash is shifted and mixed with itself, so the order of the calls counts: the
    // same two values hashed the other way round normally give another result.
    h ^= std::hash<T>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

void hashText(std::size_t &h, const std::optional<QString> &t) {
    // Presence is hashed before the text, so an absent path and an empty one differ: the first
    // mixes in one value, the second two.
    hashInto(h, t.has_value());
    if (t) hashInto(h, static_cast<std::size_t>(qHash(*t)));
}

}  // namespace

SessionModel::SessionModel(Deps deps, DenoisingSession session, QObject *parent)
    : QObject(parent), deps_(std::move(deps)), session_(std::move(session)) {
    // Preferences given on either side are used on both, so the engine and the session read the
    // same ones. If neither side has any, prefs() falls back to the shared instance.
    if (!deps_.engineServices.preferences) deps_.engineServices.preferences = deps_.preferences;
    if (!deps_.preferences) deps_.preferences = deps_.engineServices.preferences;
    // The engine has to exist before the models below are built: the output and queue models take
    // a reference to it, and the callbacks of the others call it.
    engine_ = deps_.makeEngine ? deps_.makeEngine(deps_.engineServices, this)
                               : new DenoiseEngine(deps_.engineServices, this);
    if (!deps_.now)
        deps_.now = [] {
            // The steady clock is not moved by changes to the system time, so a run's elapsed time
            // cannot jump or turn negative.
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    if (!deps_.sdkAvailable) deps_.sdkAvailable = &FormatCatalogue::makerSdkAvailable;
    if (deps_.moviesDir.isEmpty())
        deps_.moviesDir = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (deps_.tempDir.isEmpty()) deps_.tempDir = QDir::tempPath();
    // The id is the key of this session's snapshot in the store, so a restored session has to keep
    // the one it came with; a new one is made just for a session without an id.
    if (session_.id.isEmpty())
        session_.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    preview_ = std::make_unique<PreviewModel>(
        static_cast<FieldChanges &>(*this),
        PreviewModel::Deps{
            [this] { return engine_->previewImage(); },
            [this] {
                return !engine_->previewImage().isNull() ||
                       !engine_->originalPreviewImage().isNull();
            },
            [this](int frame) {
                // False tells the preview model that no preview was started, as there is no clip
                // or the analysis is still busy.
                if (!inputPath_ || isAnalyzing()) return false;
                engine_->generatePreview(*inputPath_, frame,
                                         DenoiseEngine::windowSizeFromSetting(windowSize_),
                                         strength_, spatialStrength_);
                return true;
            },
            [this](const QString &text) { setInputError(ErrorTitle::lut(), text); }});
    output_ = std::make_unique<OutputModel>(
        static_cast<FieldChanges &>(*this), *engine_,
        OutputModel::Deps{
            [this] { return inputPath_; }, [this] { return inputKind(); },
            [this] { return places(); },
            [this](const QString &text) { setInputError(ErrorTitle::output(), text); }});
    trim_ = std::make_unique<TrimModel>(static_cast<FieldChanges &>(*this),
                                        [this](qint64 f) { engine_->requestScrubThumbnail(f); });
    // The fields are read when the callback runs, not now, so a watched folder gets the settings
    // in force when it is chosen.
    queue_ = std::make_unique<QueueModel>(*engine_, [this] {
        return QueueModel::WatchSettings{windowSize_, strength_, spatialStrength_};
    });

    // Taken before the signal is connected, so the first change is compared with the state the
    // engine really started in.
    lastState_ = engine_->state();
    connect(engine_, &DenoiseEngine::stateChanged, this, [this](const EngineState &s) {
        // The signal carries the new state alone. The old one is copied before it is overwritten,
        // because the statistics of a finished run are read from it.
        const EngineState previous = lastState_;
        lastState_ = s;
        handleEngineStateChange(previous, s);
    });
    connect(engine_, &DenoiseEngine::previewImageChanged, this,
            [this] { preview_->previewChanged(); });
    // The flags follow a queue run's end too, so Denoise comes back on when
    // the queue finishes without a state change.
    connect(engine_, &DenoiseEngine::isQueueRunningChanged, this, [this] {
        Action a(*this);
        updateAppActions();
    });

    // Both timers are just set up here: the elapsed timer starts with a run, the autosave timer in
    // appear.
    elapsedTimer_.setInterval(kElapsedMs);
    connect(&elapsedTimer_, &QTimer::timeout, this, &SessionModel::elapsedTick);
    autoSaveTimer_.setInterval(kAutoSaveMs);
    connect(&autoSaveTimer_, &QTimer::timeout, this, &SessionModel::autoSaveTick);
}

SessionModel::~SessionModel() {
    // The engine goes first so its jobs stop before the services they use.
    delete engine_;
    // As a QObject child the engine would otherwise be deleted by the base class destructor, after
    // the members of this class, deps_ among them, are already gone.
    engine_ = nullptr;
}

Preferences &SessionModel::prefs() const {
    return deps_.preferences ? *deps_.preferences : Preferences::shared();
}

// Runs the reactions to the marked fields in rounds, collects what each round touched, and tells
// the views once at the end. They see final values, not the steps between.
void SessionModel::settle() {
    std::set<SessionField> all;
    // Reactions may change further values; those get their own round. The
    // rounds end: a preset reaction sets values that re-match to the same
    // preset, and the other reactions change no settings.
    for (int round = 0; round < 8 && !dirty_.empty(); ++round) {
        // Emptying dirty_ first lets marks made by this round's reactions gather for the next one.
        const std::set<SessionField> d = std::exchange(dirty_, {});
        all.insert(d.begin(), d.end());
        // While the depth is raised, an Action opened inside a reaction is not the outermost one,
        // so its end does not enter settle again.
        ++actionDepth_;
        auto has = [&](SessionField f) { return d.count(f) > 0; };
        if (appeared_ && has(SessionField::selectedPreset) &&
            selectedPreset_ != DenoisePreset::custom) {
            // Both optionals are dereferenced unchecked, so a preset other than custom must supply
            // a strength and a window size.
            assign(strength_, *Presets::strength(selectedPreset_), SessionField::strength);
            assign(windowSize_, *Presets::windowSize(selectedPreset_), SessionField::windowSize);
        }
        if (appeared_ && (has(SessionField::strength) || has(SessionField::windowSize)) &&
            selectedPreset_ != DenoisePreset::custom) {
            // A value changed by hand moves the selection to whichever preset matches. While
            // custom is selected this is skipped, so dragging a slider onto a preset's values does
            // not leave custom.
            assign(selectedPreset_, Presets::matching(strength_, windowSize_),
                   SessionField::selectedPreset);
        }
        if (prefs().rememberSettings()) {
            // Saving here rather than in the setters also covers values that a preset or a
            // restored snapshot brought in. Just the values marked in this round are written.
            if (has(SessionField::strength))
                prefs().setSavedStrength(static_cast<double>(strength_));
            if (has(SessionField::windowSize)) prefs().setSavedWindowSize(windowSize_);
            if (has(SessionField::spatialStrength))
                prefs().setSavedSpatialStrength(static_cast<double>(spatialStrength_));
        }
        // The flags depend on whether a clip is loaded, so code that assigns the input path need
        // not update them itself.
        if (has(SessionField::inputPath)) updateAppActions();
        preview_->react(d);
        --actionDepth_;
    }
    // Marks still left when the round limit is reached are reported to the views, though no
    // reaction runs for them.
    all.insert(dirty_.begin(), dirty_.end());
    dirty_.clear();
    // The set has removed duplicates, so a field marked in several rounds is named once, and
    // nothing is emitted if no field was marked.
    if (!all.empty()) emit fieldsChanged(QList<SessionField>(all.begin(), all.end()));
}

// ---------------------------------------------------------------- derived

int SessionModel::inputKind() const {
    if (!inputPath_) return FormatCatalogue::kUnrecognised;
    const auto &detect = engine_->services().core.detect_format;
    // The UTF-8 bytes are a temporary that lives until this expression ends, so the pointer is
    // good for the call and no longer.
    return detect ? detect(inputPath_->toUtf8().constData()) : FormatCatalogue::kUnrecognised;
}

OutputRules::Places SessionModel::places() const {
    return {deps_.moviesDir, deps_.tempDir, prefs().defaultOutputDirectory(),
            deps_.libraryFolder ? deps_.libraryFolder() : std::nullopt};
}

bool SessionModel::isAnalyzing() const {
    return engine_->state().is(EngineState::Kind::Analyzing);
}

bool SessionModel::sidebarEnabled() const {
    return !isAnalyzing() && !engine_->state().is(EngineState::Kind::Processing);
}

bool SessionModel::actionButtonsEnabled() const {
    // The queue is asked separately because a queue run can be under way while the engine's own
    // state is not Processing.
    return sidebarEnabled() && inputPath_ && !engine_->isQueueRunning();
}

double SessionModel::ghostingRisk() const {
    return AnalysisReadout::ghostingRisk(engine_->motionAvg(), windowSize_, strength_);
}

// ---------------------------------------------------------------- lifecycle

void SessionModel::appear() {
    Action a(*this);
    // The steps below go from weakest to strongest: default settings, then remembered ones, then a
    // snapshot, each overwriting the one before. They share one action, so the views are told of
    // the outcome just once. The flag is set first because settle leaves presets alone until it
    // is.
    appeared_ = true;
    updateAppActions();
    applyDefaultSettings();
    restoreRememberedSettings();
    if (session_.pendingRestore) applySnapshot(*session_.pendingRestore);
    autoSaveTimer_.start();
}

void SessionModel::disappear() {
    // Stopped before the snapshot is deleted, so no later tick writes it again. A tab closed in
    // the normal way thus leaves nothing to recover.
    autoSaveTimer_.stop();
    if (deps_.store) deps_.store->deleteSnapshot(session_.id.toStdString());
}

// The settings window's default window (what it shows, chosen or not) and
// its temporal filter once chosen there, so a new tab runs what that window
// says.
void SessionModel::applyDefaultSettings() {
    Action a(*this);
    // A stored value outside the range is pulled to its edge: 1 becomes 3 and 40 becomes 15.
    assign(windowSize_, static_cast<double>(std::clamp(prefs().defaultWindowSize(), 3, 15)),
           SessionField::windowSize);
    // The preset is derived from the values, not the other way round, so its reaction in settle
    // finds them already in place.
    assign(selectedPreset_, Presets::matching(strength_, windowSize_),
           SessionField::selectedPreset);
    if (prefs().contains(QString::fromLatin1(Preferences::kDefaultTemporalMode)))
        engine_->setTemporalFilterMode(
            prefs().defaultTemporalMode().value_or(TemporalFilterMode::Nlm));
}

void SessionModel::restoreRememberedSettings() {
    if (!prefs().rememberSettings()) return;
    // Joins the action of appear when called from there, so the default values set just before are
    // not reported on their own.
    Action a(*this);
    assign(strength_, static_cast<float>(prefs().savedStrength()), SessionField::strength);
    // A window remembered from an earlier tab wins over the default one.
    if (prefs().contains(QString::fromLatin1(Preferences::kSavedWindowSize)))
        assign(windowSize_, prefs().savedWindowSize(), SessionField::windowSize);
    assign(spatialStrength_, static_cast<float>(prefs().savedSpatialStrength()),
           SessionField::spatialStrength);
    // Matched again because the remembered values may no longer fit the preset chosen for the
    // defaults.
    assign(selectedPreset_, Presets::matching(strength_, windowSize_),
           SessionField::selectedPreset);
}

void SessionModel::updateAppActions() {
    const bool input = inputPath_.has_value();
    const bool analyzing = isAnalyzing();
    const bool processing = engine_->state().is(EngineState::Kind::Processing);
    AppActionFlags f;
    f.hasInput = input;
    // Pressing any of them while the clip is analysed or a run is under way
    // would do nothing (or stop the run), so they are off then.
    const bool idle = input && !analyzing && !processing;
    // Denoise also waits for the queue to end, while adding to the queue stays possible during a
    // queue run.
    f.canDenoise = idle && !engine_->isQueueRunning();
    f.canAddToQueue = idle;
    f.canGeneratePreview = idle;
    // The analysing screen has a Cancel of its own; the menu's does the same.
    f.canCancel = processing || analyzing;
    // The flags are compared as a whole, so calling this on every engine state change marks the
    // field only when one of them differs.
    assign(appActions_, f, SessionField::appActions);
}

// ---------------------------------------------------------------- settings

void SessionModel::setStrength(float v) {
    // The preset match and the saving of the value are left to settle, which runs when this action
    // ends.
    Action a(*this);
    assign(strength_, v, SessionField::strength);
}
void SessionModel::setWindowSize(double v) {
    // The value is kept as a double here; it goes through windowSizeFromSetting when a job or
    // preview is made from it.
    Action a(*this);
    assign(windowSize_, v, SessionField::windowSize);
}
void SessionModel::setSpatialStrength(float v) {
    Action a(*this);
    assign(spatialStrength_, v, SessionField::spatialStrength);
}
void SessionModel::setSelectedPreset(DenoisePreset p) {
    Action a(*this);
    // Strength and window size follow in settle once the session has appeared. Choosing custom
    // leaves both as they are.
    assign(selectedPreset_, p, SessionField::selectedPreset);
}
void SessionModel::setProtectSubjects(bool on) {
    // This switch and the two below live in the engine, so no session field is marked for them.
    engine_->setProtectSubjects(on);
}
void SessionModel::setInvertMask(bool on) {
    engine_->setInvertMask(on);
}
void SessionModel::setAutoDarkFrame(bool on) {
    engine_->setAutoDarkFrame(on);
}

// ---------------------------------------------------------------- input

void SessionModel::clearClipFields() {
    preview_->clearFrames();
    trim_->clear();
}

bool SessionModel::checkInputFile(const QFileInfo &info) {
    if (!info.exists()) {
        setInputError(ErrorTitle::clip(), QStringLiteral("File not found."));
        return false;
    }
    // A folder passes without a suffix check, since it may hold single-frame files; loadProbed
    // refuses it later if no frames are found. The suffix is lowered first, so "CLIP.MOV" is
    // treated like "clip.mov".
    if (!info.isDir() && !FormatCatalogue::isInputSuffix(info.suffix().toLower())) {
        setInputError(ErrorTitle::clip(),
                      QStringLiteral("Unsupported format. Use ProRes RAW .mov, CinemaDNG (.dng), "
                                     "BRAW, Canon CRM, ARRIRAW (.ari), MXF, or RED R3D."));
        return false;
    }
    return true;
}

void SessionModel::loadInput(const QString &path) {
    // Raised before the checks, so a background probe still under way is dropped even if this file
    // is then refused.
    ++loadGeneration_;
    pendingInput_.reset();
    Action a(*this);
    const QFileInfo info(path);
    if (!checkInputFile(info)) return;
    loadProbed(info, ClipProbe::of(engine_->services().core, info.absoluteFilePath()));
}

void SessionModel::loadInputInBackground(const QString &path) {
    const QFileInfo info(path);
    // The number identifies this request. If clip A gets 5 and clip B then gets 6, the probe of A
    // finds 5 against 6 when it ends and changes nothing, whichever of the two finishes first.
    const std::uint64_t generation = ++loadGeneration_;
    pendingInput_.reset();
    {
        // The action covers the check alone and ends before the job starts; the handler opens its
        // own when the probe is done.
        Action a(*this);
        if (!checkInputFile(info)) return;
    }
    pendingInput_ = info.absoluteFilePath();
    // Shared by the job and the finish handler, so the result stays alive until both have let go
    // of it.
    auto probe = std::make_shared<ClipProbe>();
    // The core and the path are copied into the job, so its work reads no member of the session,
    // which may load another clip or be destroyed meanwhile.
    EngineJob *job = engine_->startJob(
        [core = engine_->services().core, absolute = *pendingInput_, probe](ProgressState &) {
            *probe = ClipProbe::of(core, absolute);
            return 0;
        });
    job->stopPolling();
    // With this session as the context object, the connection ends when the session is destroyed
    // and the handler cannot run on a dead one.
    connect(job, &EngineJob::finished, this, [this, generation, info, probe] {
        // Another clip or a reset since: this one is no longer wanted.
        if (generation != loadGeneration_) return;
        pendingInput_.reset();
        Action a(*this);
        loadProbed(info, *probe);
    });
}

void SessionModel::loadProbed(const QFileInfo &info, const ClipProbe &probe) {
    const QString ext = info.suffix().toLower();
    const QString absolute = info.absoluteFilePath();
    const int kind = probe.kind;
    const int frames = probe.frames;
    // A clip whose frames cannot be read is refused like any other file: the
    // tab keeps what it had, so nothing offers to denoise what cannot be read.
    if (frames < 1) {
        // Formats named by their folder say which frame files were looked for; for a single file
        // the message asks about the recording itself.
        setInputError(
            ErrorTitle::clip(),
            FormatCatalogue::namedByFolder(kind)
                ? QStringLiteral("No %1 files found in this folder.")
                      .arg(FormatCatalogue::frameSuffix(kind))
                : QStringLiteral(
                      "Could not read frames from this file. Is it a camera RAW recording?"));
        return;
    }
    assign(inputPath_, std::optional<QString>(absolute), SessionField::inputPath);
    assign(runInterrupted_, false, SessionField::runInterrupted);
    // An output picked for the previous clip must not become the target of this one.
    output_->clearPick();
    // A clip opened while the hub shows (File > Open, a drop, the command
    // line) is shown: left behind the hub, choosing a format there would
    // throw it away unseen.
    assign(showHub_, false, SessionField::showHub);
    clearClipFields();
    // Both pictures belong to the previous clip and would stay on screen until the first frame of
    // the new one arrives.
    engine_->setPreviewImage({});
    engine_->setOriginalPreviewImage({});
    if (deps_.onFileLoaded)
        deps_.onFileLoaded(info.fileName(), formatColor(info.isDir() ? QString() : ext));
    // A folder of frame files has no movie to draw scrub thumbnails from.
    if (!FormatCatalogue::namedByFolder(kind)) engine_->prepareScrubGenerator(absolute);

    assign(frameCount_, qint64{frames}, SessionField::frameCount);
    // Width and height share one field, so the views get one change for both. A clip whose size
    // could not be read is stored as 0 by 0.
    assign(videoWidth_, probe.sized ? qint64{probe.width} : 0, SessionField::videoSize);
    assign(videoHeight_, probe.sized ? qint64{probe.height} : 0, SessionField::videoSize);
    // The window may not span more frames than a very short clip has: with 2 frames a window of 9
    // becomes 2, and with 1 frame it becomes 1. The fraction is cut first, so 1.7 becomes 1, not
    // 2.
    if (frameCount_ <= 2)
        assign(windowSize_, std::min(static_cast<double>(frameCount_), std::trunc(windowSize_)),
               SessionField::windowSize);

    // The reset comes before the analysis; done afterwards it would act on the analysis just
    // started.
    engine_->reset();
    engine_->analyze(absolute);
    // The clip's first frame, as shot, is on screen long before a denoised
    // preview could be.
    engine_->showSourceFrame(absolute, 0);
    preview_->sourceFrameShown(0);
}

void SessionModel::reanalyze() {
    // This is a full load, so the picked output and the chosen ranges are cleared too. The
    // argument refers to inputPath_ itself, which works because loadInput builds its file info
    // from it before assigning that field.
    if (inputPath_) loadInput(*inputPath_);
}

void SessionModel::clearInputError() {
    Action a(*this);
    assign(inputError_, std::optional<QString>(), SessionField::inputError);
}

void SessionModel::cancelAnalysis() {
    // Without this check a late click would reset the engine in whatever state it has reached
    // since, such as a run.
    if (!isAnalyzing()) return;
    // Only the analysis stops: queue jobs and other tabs' runs are left alone.
    engine_->cancelAnalysis();
    // The clip stays loaded, since inputPath_ is not touched.
    engine_->reset();
}

// ---------------------------------------------------------------- hub

void SessionModel::selectFormat(bool needsSDK) {
    Action a(*this);
    if (needsSDK && !deps_.sdkAvailable()) {
        // The refusal comes before resetSession, so the current clip and the hub stay as they are
        // while the alert shows.
        assign(showSDKAlert_, true, SessionField::showSDKAlert);
        return;
    }
    // Choosing a format starts over with an empty session. Merely opening the hub, by contrast,
    // keeps the clip.
    resetSession();
    assign(showHub_, false, SessionField::showHub);
}

void SessionModel::showFormatHub() {
    Action a(*this);
    assign(showHub_, true, SessionField::showHub);
}

void SessionModel::dismissSDKAlert() {
    Action a(*this);
    assign(showSDKAlert_, false, SessionField::showSDKAlert);
    // The hub zoomed into the refused orb before asking; it has to come back.
    mark(SessionField::hubReset);
}

void SessionModel::resetSession() {
    // A probe still running would otherwise put its clip into the session that was just emptied.
    ++loadGeneration_;
    pendingInput_.reset();
    Action a(*this);
    // Runs are cancelled before the engine is reset and their clip forgotten. Strength, window
    // size, spatial strength and preset are not touched, so the next clip starts with them.
    engine_->cancelSingleRun();
    engine_->cancelQueueJobs();
    engine_->reset();
    assign(inputPath_, std::optional<QString>(), SessionField::inputPath);
    output_->clearPick();
    clearClipFields();
    assign(frameCount_, qint64{0}, SessionField::frameCount);
    assign(videoWidth_, qint64{0}, SessionField::videoSize);
    assign(videoHeight_, qint64{0}, SessionField::videoSize);
    assign(lastProcessingStats_, std::optional<ProcessingStats>(),
           SessionField::lastProcessingStats);
    assign(processingStartTime_, std::optional<double>(), SessionField::processingStartTime);
    assign(processingElapsed_, 0.0, SessionField::processingElapsed);
    assign(inputError_, std::optional<QString>(), SessionField::inputError);
    if (deps_.onFileLoaded) deps_.onFileLoaded(QStringLiteral("New Session"), std::nullopt);
}

// ---------------------------------------------------------------- runs

void SessionModel::setInputError(const QString &title, const QString &text) {
    // The same text under another title would look unchanged to assign, which compares the text
    // alone, so the field is marked by hand and the views draw the new title.
    if (inputErrorTitle_ != title && inputError_ == text) mark(SessionField::inputError);
    inputErrorTitle_ = title;
    assign(inputError_, std::optional<QString>(text), SessionField::inputError);
}

// Captures the present settings in the item, so moving a slider later does not alter what is
// queued. A clip must be loaded: inputPath_ is dereferenced unchecked, and the callers test it
// first.
QueueItem SessionModel::makeQueueItem(const QString &output, qint64 start, qint64 end,
                                      OutputFormat code) const {
    QueueItem item;
    item.inputURL = QUrl::fromLocalFile(*inputPath_);
    item.outputURL = QUrl::fromLocalFile(output);
    item.strength = strength_;
    item.windowSize = DenoiseEngine::windowSizeFromSetting(windowSize_);
    item.spatialStrength = spatialStrength_;
    item.useML = false;  // queue jobs never take the ML path
    item.startFrame = static_cast<std::int32_t>(start);
    item.endFrame = static_cast<std::int32_t>(end);
    item.outputFormat = code;
    return item;
}

void SessionModel::appendRangeItems(const QString &location, OutputFormat code) {
    // Sorting works on a copy, so the trim model keeps its own order.
    FrameRanges sorted = trim_->selectedRanges();
    sortRangesByStart(sorted);
    QList<QueueItem> queue = engine_->queue();
    // Files are numbered from 1 by start frame: ranges 200–300 and 10–50, chosen in that order,
    // give 10–50 number 1 and 200–300 number 2.
    int i = 1;
    for (const FrameRange &r : sorted)
        queue.append(
            makeQueueItem(OutputRules::rangeOutputPath(location, i++, r), r.start, r.end, code));
    // The list is set once with all the ranges added, after the items that were already queued.
    engine_->setQueue(queue);
}

void SessionModel::startDenoise() {
    if (!inputPath_ || isAnalyzing()) return;
    Action a(*this);
    assign(runInterrupted_, false, SessionField::runInterrupted);
    const QString output = output_->runOutputPath();
    const OutputFormat code = output_->outputFormatCode();
    const FrameRanges &ranges = trim_->selectedRanges();
    // Two or more ranges need an output file each, so they become queue items; no range or a
    // single one goes through the single run below.
    if (ranges.size() >= 2) {
        if (!output_->checkTarget(OutputRules::rangeOutputPath(output, 1, ranges.front()))) return;
        appendRangeItems(output, code);
        engine_->processQueueConcurrently();
        return;
    }
    if (!output_->checkTarget(output)) return;
    JobSpec spec;
    spec.inputPath = *inputPath_;
    spec.outputPath = output;
    spec.strength = strength_;
    spec.windowSize = DenoiseEngine::windowSizeFromSetting(windowSize_);
    spec.spatialStrength = spatialStrength_;
    spec.useML = engine_->useML();
    // Without a range the spec keeps its default start and end.
    if (ranges.size() == 1) {
        spec.startFrame = static_cast<std::int32_t>(ranges.front().start);
        spec.endFrame = static_cast<std::int32_t>(ranges.front().end);
    }
    spec.outputFormat = code;
    // The save panel asked before the user chose a file that exists; a
    // default name is never written over an earlier output.
    spec.replaceExisting = output_->outputPath().has_value();
    output_->runStarted();
    engine_->startSingleRun(spec);
}

void SessionModel::addToQueue() {
    // A run under way also refuses the clip, because the engine is set to idle at the end, which
    // would hide that run's state.
    if (!inputPath_ || isAnalyzing() || engine_->state().is(EngineState::Kind::Processing)) return;
    Action a(*this);
    const QString output = output_->runOutputPath();
    const OutputFormat code = output_->outputFormatCode();
    const FrameRanges &ranges = trim_->selectedRanges();
    const QString first =
        ranges.size() >= 2 ? OutputRules::rangeOutputPath(output, 1, ranges.front()) : output;
    if (!output_->checkTarget(first)) return;
    if (ranges.size() >= 2) {
        appendRangeItems(output, code);
    } else {
        QList<QueueItem> queue = engine_->queue();
        const bool one = ranges.size() == 1;
        // With no range chosen the item gets start 0 and end -1 instead of real bounds.
        queue.append(makeQueueItem(output, one ? ranges.front().start : 0,
                                   one ? ranges.front().end : -1, code));
        queue.back().replaceExisting = output_->outputPath().has_value();
        engine_->setQueue(queue);
    }
    // The clip now belongs to the queue and the tab is free for another. This has to follow the
    // making of the items, which read inputPath_.
    assign(inputPath_, std::optional<QString>(), SessionField::inputPath);
    output_->clearPick();
    engine_->setPreviewImage({});
    engine_->setState(EngineState::idle());
}

void SessionModel::cancelProcessing() {
    // Both kinds are cancelled because Denoise with several ranges runs as queue jobs, not as a
    // single run.
    engine_->cancelSingleRun();
    engine_->cancelQueueJobs();
}

void SessionModel::dismissError() {
    {
        // The block ends this action first, so the views hear of it before the state change below
        // opens an action of its own.
        Action a(*this);
        assign(runInterrupted_, false, SessionField::runInterrupted);
    }
    const EngineState &s = engine_->state();
    // Other states are left alone, so closing the notice about an interrupted run cannot disturb a
    // run or an analysis under way.
    if (s.is(EngineState::Kind::Failed) || s.is(EngineState::Kind::Cancelled))
        engine_->setState(EngineState::ready());
}

void SessionModel::denoiseAnother() {
    // Lighter than resetSession: no job is cancelled here and the settings stay for the next clip.
    Action a(*this);
    engine_->reset();
    assign(inputPath_, std::optional<QString>(), SessionField::inputPath);
    output_->clearPick();
    assign(showCheckmark_, false, SessionField::showCheckmark);
    assign(lastProcessingStats_, std::optional<ProcessingStats>(),
           SessionField::lastProcessingStats);
}

void SessionModel::handleFinish(const QString &outputPath) {
    {
        // The block closes the action before the reveal is requested, so the views already know of
        // the checkmark by then.
        Action a(*this);
        assign(showCheckmark_, true, SessionField::showCheckmark);
    }
    if (prefs().autoRevealInFinder()) emit revealRequested(outputPath);
}

void SessionModel::handleEngineStateChange(const EngineState &previous, const EngineState &next) {
    Action a(*this);
    // Comes before the early returns below, so the flags follow each state change, waiting runs
    // included.
    updateAppActions();
    if (next.is(EngineState::Kind::Processing)) {
        // A run waiting for its turn at the core has not begun: its clock
        // starts when it does.
        if (next.run.waiting) {
            elapsedTimer_.stop();
            assign(processingStartTime_, std::optional<double>(),
                   SessionField::processingStartTime);
            assign(processingElapsed_, 0.0, SessionField::processingElapsed);
            return;
        }
        // Progress reports arrive as further Processing states; a start time already set means the
        // clock is running and must not start again.
        if (processingStartTime_) return;
        assign(processingStartTime_, std::optional<double>(deps_.now()),
               SessionField::processingStartTime);
        assign(processingElapsed_, 0.0, SessionField::processingElapsed);
        elapsedTimer_.start();
        return;
    }
    // The finished run's progress is in the previous state. This block must stay above the
    // clearing of the start time, which it needs for the duration.
    if (previous.is(EngineState::Kind::Processing) && next.is(EngineState::Kind::Done) &&
        processingStartTime_) {
        const RunProgress &r = previous.run;
        // If the total is unknown, the last frame reached counts instead: total 0 at frame 48 is
        // stored as 48 frames. A run begun at 100.0 and done at 112.5 took 12.5 seconds.
        assign(lastProcessingStats_,
               std::optional<ProcessingStats>(ProcessingStats{
                   r.total < 1 ? r.frame : r.total, r.fps, deps_.now() - *processingStartTime_}),
               SessionField::lastProcessingStats);
    }
    // Reached by any state other than Processing, so failed and cancelled runs stop the clock too,
    // without storing statistics. The next run finds no start time and begins afresh.
    elapsedTimer_.stop();
    assign(processingStartTime_, std::optional<double>(), SessionField::processingStartTime);
}

void SessionModel::elapsedTick() {
    // A tick without a start time has nothing to measure.
    if (!processingStartTime_) return;
    Action a(*this);
    // Measured from the start each time rather than counted up, so late or missed ticks add no
    // error.
    assign(processingElapsed_, deps_.now() - *processingStartTime_,
           SessionField::processingElapsed);
}

// ---------------------------------------------------------------- snapshots

std::size_t SessionModel::settingsHash() const {
    // Seeded once per process: equal settings hash equal within one run only.
    static const std::size_t seed = QRandomGenerator::global()->generate64();
    // The values are mixed in one after another, and autoSaveTick compares the outcome with the
    // previous one to decide whether to write.
    std::size_t h = seed;
    hashText(h, inputPath_);
    hashText(h, output_->outputPath());
    hashInto(h, strength_);
    hashInto(h, windowSize_);
    hashInto(h, spatialStrength_);
    hashInto(h, engine_->protectSubjects());
    hashInto(h, engine_->invertMask());
    hashInto(h, engine_->temporalFilterMode());
    hashInto(h, engine_->useML());
    hashInto(h, output_->outputFormat());
    hashText(h, preview_->lutPath());
    hashInto(h, preview_->lutBlend());
    hashInto(h, preview_->lutEnabled());
    hashInto(h, showHub_);
    hashInto(h, frameCount_);
    hashInto(h, static_cast<std::size_t>(engine_->queue().size()));
    // A run's start and end are saved, so a crash is known to have cut it off.
    hashInto(h, engine_->state().is(EngineState::Kind::Processing));
    return h;
}

SessionSnapshot SessionModel::makeSnapshot() const {
    SessionSnapshot s;
    s.id = session_.id.toStdString();
    s.label = session_.label.toStdString();
    // A session without a format colour is saved with a neutral grey.
    s.formatColorHex =
        session_.formatColor ? colorToHex(*session_.formatColor) : std::string("808080");
    if (inputPath_) s.inputPath = inputPath_->toStdString();
    if (output_->outputPath()) s.outputPath = output_->outputPath()->toStdString();
    s.strength = strength_;
    s.windowSize = windowSize_;
    s.spatialStrength = spatialStrength_;
    // The preset is stored by name, which applySnapshot turns back into a value.
    s.presetName = Presets::rawValue(selectedPreset_).toStdString();
    s.protectSubjects = engine_->protectSubjects();
    s.invertMask = engine_->invertMask();
    s.autoDarkFrame = engine_->autoDarkFrame();
    s.temporalFilterMode = engine_->temporalFilterMode();
    s.useML = engine_->useML();
    s.outputFormat = output_->outputFormat();
    // Just the bounds are saved; the ranges get fresh ids when they are restored.
    for (const FrameRange &r : trim_->selectedRanges())
        s.selectedRanges.push_back({r.start, r.end});
    if (preview_->lutPath()) s.lutPath = preview_->lutPath()->toStdString();
    s.lutBlend = preview_->lutBlend();
    s.lutEnabled = preview_->lutEnabled();
    for (const QueueItem &q : engine_->queue())
        s.queueItems.push_back({q.inputURL.toLocalFile().toStdString(),
                                q.outputURL.toLocalFile().toStdString(), q.strength, q.windowSize,
                                q.spatialStrength, q.useML, q.startFrame, q.endFrame,
                                q.outputFormat});
    // Wall-clock time, unlike the steady clock used for runs, still means something after a
    // restart.
    s.timestamp = std::chrono::system_clock::now();
    s.videoWidth = videoWidth_;
    s.videoHeight = videoHeight_;
    s.frameCount = frameCount_;
    s.showHub = showHub_;
    s.tabOrder = session_.order;
    // If this is still set when the snapshot is restored, the run never reached its end, and the
    // tab reports it as interrupted.
    s.runInProgress = engine_->state().is(EngineState::Kind::Processing);
    return s;
}

void SessionModel::applySnapshot(const SessionSnapshot &s) {
    // The order below matters: loading the clip clears the picked output, the ranges, the
    // interrupted mark and the hub flag, so those four are restored after it.
    Action a(*this);
    assign(strength_, s.strength, SessionField::strength);
    assign(windowSize_, s.windowSize, SessionField::windowSize);
    assign(spatialStrength_, s.spatialStrength, SessionField::spatialStrength);
    // A name that is not known becomes custom, which keeps the saved strength and window size
    // instead of replacing them with a preset's.
    assign(
        selectedPreset_,
        Presets::fromRawValue(QString::fromStdString(s.presetName)).value_or(DenoisePreset::custom),
        SessionField::selectedPreset);
    engine_->setProtectSubjects(s.protectSubjects);
    engine_->setInvertMask(s.invertMask);
    engine_->setAutoDarkFrame(s.autoDarkFrame);
    engine_->setTemporalFilterMode(s.temporalFilterMode);
    engine_->setUseML(s.useML);
    output_->restoreFormat(s.outputFormat);
    preview_->restore(
        s.lutEnabled, s.lutBlend,
        s.lutPath ? std::optional<QString>(QString::fromStdString(*s.lutPath)) : std::nullopt);
    // A clip that has since been moved or deleted is passed over without an error message, and the
    // other settings are still restored.
    if (s.inputPath && QFileInfo::exists(QString::fromStdString(*s.inputPath)))
        loadInput(QString::fromStdString(*s.inputPath));
    // Needs a clip that really loaded; without one there is no run to offer again.
    if (s.runInProgress && inputPath_) assign(runInterrupted_, true, SessionField::runInterrupted);
    // After the input: a tab saved on its hub comes back on its hub.
    assign(showHub_, s.showHub, SessionField::showHub);
    FrameRanges ranges;
    for (const CodableFrameRange &r : s.selectedRanges)
        ranges.append(FrameRange{QUuid::createUuid(), r.start, r.end});
    trim_->setSelectedRanges(ranges);
    if (s.outputPath)
        output_->handleOutputPick(std::optional<QString>(QString::fromStdString(*s.outputPath)));
}

void SessionModel::autoSaveTick() {
    const std::size_t h = settingsHash();
    // Nothing hashed has changed since the last tick, so the store is left alone.
    if (lastSaveHash_ == h) return;
    lastSaveHash_ = h;
    if (!deps_.store) return;
    // A tab without a clip or a queue holds no work to recover: offering it
    // after a crash would only bring back an empty tab.
    if (!inputPath_ && engine_->queue().isEmpty())
        deps_.store->deleteSnapshot(session_.id.toStdString());
    else
        deps_.store->save(makeSnapshot());
}
