// The fields of a session's workspace that its views draw, and how a feature
// model of the session reports that one of its fields changed.
#pragma once

#include <QMetaType>

enum class SessionField {
    inputPath,
    outputPath,
    strength,
    windowSize,
    spatialStrength,
    selectedPreset,
    previewFrameIndex,
    frameCount,
    selectedRanges,
    scrubFrame,
    videoSize,
    outputFormat,
    processingElapsed,
    processingStartTime,
    lastProcessingStats,
    inputError,
    showHub,
    showSDKAlert,
    lutEnabled,
    lutPath,
    lutBlend,
    loadedLUT,
    lutAppliedPreview,
    scopeEnabled,
    scopeMode,
    scopeData,
    showCheckmark,
    appActions,
    hubReset,
    previewFrame,
    runInterrupted,
};
Q_DECLARE_METATYPE(SessionField)

// Where a feature model reports its changes: the session gathers those of one
// action, runs its reactions once the outermost action ends, then tells the
// views each field that really changed, once.
class FieldChanges {
  public:
    virtual void mark(SessionField f) = 0;
    virtual void beginAction() = 0;
    virtual void endAction() = 0;

    // Stores value and marks f, unless the slot already holds it.
    template <class T>
    void assign(T &slot, const T &value, SessionField f) {
        if (slot == value) return;
        slot = value;
        mark(f);
    }

  protected:
    ~FieldChanges() = default;
};

// One action's changes, for the lifetime of this guard.
class FieldAction {
  public:
    explicit FieldAction(FieldChanges &changes) : changes_(changes) { changes_.beginAction(); }
    ~FieldAction() { changes_.endAction(); }
    FieldAction(const FieldAction &) = delete;
    FieldAction &operator=(const FieldAction &) = delete;

  private:
    FieldChanges &changes_;
};
