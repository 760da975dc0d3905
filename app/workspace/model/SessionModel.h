// The workspace of one session tab without its widgets: every field the
// views draw, every action a user can take, and the reactions that keep the
// fields consistent. The views only draw what this model holds and forward
// events; the engine does the work. The preview (its frames, LUT and scope),
// the output naming, the trim and the queue are feature models it owns
// (preview(), output(), trim(), queue()); their changes join the session's
// actions.
//
// Reactions. A change made by an action is reacted to after the action has
// finished, once per changed value, with every value that action set in
// place (choosing Light sets strength and window before either is looked
// at). Reactions run in this order, repeated while they change more:
//   1. the preset reaction (a named preset sets strength and window);
//   2. the re-match (a moved strength or window renames the preset, unless
//      the preset is Custom);
//   3. remember (strength, window and spatial strength into the
//      preferences while rememberSettings is on);
//   4. the others: the menu flags follow the input; the preview model's LUT
//      picture and scope follow its switch, intensity and scope toggle.
// Then fieldsChanged reports each field that really changed.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app/engine/DenoiseEngine.h"
#include "app/workspace/model/CubeLUT.h"
#include "app/workspace/model/DenoisePreset.h"
#include "app/workspace/model/FrameRange.h"
#include "app/workspace/model/LatestWins.h"
#include "app/workspace/model/OutputModel.h"
#include "app/workspace/model/PreviewModel.h"
#include "app/workspace/model/QueueModel.h"
#include "app/workspace/model/SessionField.h"
#include "app/workspace/model/SessionSnapshot.h"
#include "app/workspace/model/SnapshotStore.h"
#include "app/workspace/model/TrimModel.h"

class Preferences;
class QFileInfo;
struct ClipProbe;

// Titles of the alert that shows the session's error, by what it is about.
namespace ErrorTitle {
inline QString clip() {
    return QStringLiteral("Unsupported File");
}
inline QString output() {
    return QStringLiteral("Cannot Write Output");
}
inline QString lut() {
    return QStringLiteral("Cannot Load LUT");
}
}  // namespace ErrorTitle

// The tab a session model shows.
struct DenoisingSession {
    QString id;  // upper-case UUID text
    QString label = QStringLiteral("New Session");
    std::optional<RgbColor> formatColor;  // none: the secondary colour
    std::optional<SessionSnapshot> pendingRestore;
    // The tab's place among the window's tabs, kept in its snapshot so that
    // recovered tabs come back in the order they had.
    std::int64_t order = 0;
};

// The flags the menus are enabled by, refreshed when the view appears, when
// the input changes and on every engine state change.
struct AppActionFlags {
    bool hasInput = false;
    bool canDenoise = false;          // input, no queue run, not analysing or processing
    bool canAddToQueue = false;       // input, not analysing or processing
    bool canGeneratePreview = false;  // input, not analysing or processing
    bool canCancel = false;           // a single run is processing, or the clip is analysed
    bool operator==(const AppActionFlags &) const = default;
};

struct ProcessingStats {
    qint64 frames = 0;
    double fps = 0;
    double elapsed = 0;
    bool operator==(const ProcessingStats &) const = default;
};

class SessionModel : public QObject, private FieldChanges {
    Q_OBJECT
  public:
    struct Deps {
        EngineServices engineServices;  // the engine's core, preferences, feedback
        // Makes the session's engine, a child of parent; null: a DenoiseEngine.
        // Tests bring one that plays the engine's part.
        std::function<DenoiseEngine *(const EngineServices &services, QObject *parent)> makeEngine;
        SnapshotStore *store = nullptr;      // null: snapshots are neither saved nor deleted
        Preferences *preferences = nullptr;  // null: Preferences::shared()
        // Folders for default outputs; empty moviesDir: the system's.
        QString moviesDir;
        QString tempDir;
        // The folder holding the selected editing library while library
        // placement is on; none otherwise.
        std::function<std::optional<QString>()> libraryFolder;
        // Whether a decoder kit for R3D and N-RAW is present.
        std::function<bool()> sdkAvailable;
        // Monotonic seconds, for run timing.
        std::function<double()> now;
        // The tab container's retitle and recolour hook.
        std::function<void(const QString &name, const std::optional<RgbColor> &color)> onFileLoaded;
    };

    SessionModel(Deps deps, DenoisingSession session, QObject *parent = nullptr);
    ~SessionModel() override;

    DenoiseEngine &engine() const { return *engine_; }
    const DenoisingSession &session() const { return session_; }

    // --- fields ---
    const std::optional<QString> &inputPath() const { return inputPath_; }
    float strength() const { return strength_; }
    double windowSize() const { return windowSize_; }
    float spatialStrength() const { return spatialStrength_; }
    DenoisePreset selectedPreset() const { return selectedPreset_; }
    qint64 frameCount() const { return frameCount_; }
    qint64 videoWidth() const { return videoWidth_; }
    qint64 videoHeight() const { return videoHeight_; }
    const std::optional<double> &processingStartTime() const { return processingStartTime_; }
    double processingElapsed() const { return processingElapsed_; }
    const std::optional<ProcessingStats> &lastProcessingStats() const {
        return lastProcessingStats_;
    }
    const std::optional<QString> &inputError() const { return inputError_; }
    // The tab was recovered after a crash that cut its run off; cleared by
    // the next run, another clip or Dismiss.
    bool runInterrupted() const { return runInterrupted_; }
    // What the error is about, as its alert's title: the clip ("Unsupported
    // File"), the output location, or a LUT file.
    const QString &inputErrorTitle() const { return inputErrorTitle_; }
    bool showHub() const { return showHub_; }
    bool showSDKAlert() const { return showSDKAlert_; }
    bool showCheckmark() const { return showCheckmark_; }
    const AppActionFlags &appActions() const { return appActions_; }
    bool isElapsedTimerActive() const { return elapsedTimer_.isActive(); }
    bool isAutoSaveActive() const { return autoSaveTimer_.isActive(); }

    // --- derived ---
    int inputKind() const;  // the core's detection of the input, -1 without one
    bool isAnalyzing() const;
    bool sidebarEnabled() const;  // off while analysing or processing
    bool actionButtonsEnabled() const;
    double ghostingRisk() const;

    // --- lifecycle ---
    void appear();
    void disappear();

    // --- settings edits (sliders, pickers, switches) ---
    void setStrength(float v);
    void setWindowSize(double v);
    void setSpatialStrength(float v);
    void setSelectedPreset(DenoisePreset p);
    void setProtectSubjects(bool on);
    void setInvertMask(bool on);
    void setAutoDarkFrame(bool on);

    // --- input ---
    void loadInput(const QString &path);
    // As loadInput, with the core's probes (which may start ffprobe) in a job:
    // for clips opened many at once, as from the command line. The file's
    // own errors come at once; a later load or reset drops it.
    void loadInputInBackground(const QString &path);
    // A clip handed to loadInputInBackground and not loaded yet.
    const std::optional<QString> &pendingInput() const { return pendingInput_; }
    void reanalyze();
    // The alert showing inputError was closed: the text goes, so the same
    // error coming again is shown again.
    void clearInputError();
    // The analysing screen's Cancel: stops the analysis only and keeps the
    // loaded input.
    void cancelAnalysis();

    // --- hub ---
    // Refused (the SDK alert) for a format that needs a decoder kit we lack.
    void selectFormat(bool needsSDK);
    void showFormatHub();
    // The SDK alert closed: the hub comes back to a usable carousel
    // (fieldsChanged reports hubReset).
    void dismissSDKAlert();
    void resetSession();

    // --- runs ---
    void startDenoise();
    void addToQueue();
    void cancelProcessing();
    void dismissError();
    void denoiseAnother();
    void handleFinish(const QString &outputPath);  // the completion view appeared

    // --- queue and watched folder ---
    QueueModel &queue() { return *queue_; }

    // --- output naming ---
    OutputModel &output() { return *output_; }
    const OutputModel &output() const { return *output_; }

    // --- trim ---
    TrimModel &trim() { return *trim_; }
    const TrimModel &trim() const { return *trim_; }
    // The trim slider over this session's ranges and clip. Its total follows
    // frameCount only when the host sets it again after a load.
    TrimSliderModel makeTrimSlider() { return trim_->makeSlider(frameCount_); }

    // --- the preview: its frames, the LUT and the scope over it ---
    PreviewModel &preview() { return *preview_; }
    const PreviewModel &preview() const { return *preview_; }

    // --- snapshots ---
    SessionSnapshot makeSnapshot() const;
    void applySnapshot(const SessionSnapshot &snapshot);
    std::size_t settingsHash() const;
    void autoSaveTick();

    // The elapsed-time tick (also driven by the timer every second).
    void elapsedTick();

    // True while a scope measurement or LUT application is under way.
    bool backgroundBusy() const { return preview_->busy(); }

  signals:
    void fieldsChanged(const QList<SessionField> &fields);
    // Reveal an output in the file manager (completion with autoRevealInFinder).
    void revealRequested(const QString &path);

  private:
    using Action = FieldAction;
    void mark(SessionField f) override { dirty_.insert(f); }
    void beginAction() override { ++actionDepth_; }
    void endAction() override {
        if (--actionDepth_ == 0) settle();
    }
    void settle();

    void applyDefaultSettings();
    void restoreRememberedSettings();
    void updateAppActions();
    void handleEngineStateChange(const EngineState &previous, const EngineState &next);
    void clearClipFields();
    // The file exists and has a clip's name; else the error is set.
    bool checkInputFile(const QFileInfo &info);
    // The rest of a load, once the core has told what the clip is.
    void loadProbed(const QFileInfo &info, const ClipProbe &probe);
    OutputRules::Places places() const;
    void setInputError(const QString &title, const QString &text);
    QueueItem makeQueueItem(const QString &output, qint64 start, qint64 end,
                            OutputFormat code) const;
    void appendRangeItems(const QString &location, OutputFormat code);
    Preferences &prefs() const;

    Deps deps_;
    DenoisingSession session_;
    DenoiseEngine *engine_;
    EngineState lastState_;

    std::optional<QString> inputPath_;
    float strength_ = DENOISE_DEFAULT_STRENGTH;
    double windowSize_ = DENOISE_DEFAULT_WINDOW;
    float spatialStrength_ = 0;
    DenoisePreset selectedPreset_ = DenoisePreset::strong;
    qint64 frameCount_ = 0;
    qint64 videoWidth_ = 0;
    qint64 videoHeight_ = 0;
    std::optional<double> processingStartTime_;
    double processingElapsed_ = 0;
    QTimer elapsedTimer_;
    std::optional<ProcessingStats> lastProcessingStats_;
    std::optional<QString> inputError_;
    std::optional<QString> pendingInput_;
    std::uint64_t loadGeneration_ = 0;
    bool runInterrupted_ = false;
    QString inputErrorTitle_ = ErrorTitle::clip();
    bool showHub_ = true;
    bool showSDKAlert_ = false;
    bool showCheckmark_ = false;
    AppActionFlags appActions_;
    QTimer autoSaveTimer_;
    std::optional<std::size_t> lastSaveHash_;
    bool appeared_ = false;

    std::set<SessionField> dirty_;
    int actionDepth_ = 0;
    std::unique_ptr<PreviewModel> preview_;
    std::unique_ptr<OutputModel> output_;
    std::unique_ptr<TrimModel> trim_;
    std::unique_ptr<QueueModel> queue_;
};
