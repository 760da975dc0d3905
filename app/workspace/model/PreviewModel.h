// The preview pane's state over the engine's rendered picture: the frame the
// slider chooses and the frame the pictures show, the LUT applied to the
// picture at an intensity, and the video scope measuring what is shown.
// The scope is measured only while it is shown; hidden, a new picture or LUT
// costs it nothing. Both are worked out in the background, newest request
// first.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app/engine/FrameImage.h"
#include "app/workspace/model/CubeLUT.h"
#include "app/workspace/model/ScopeData.h"
#include "app/workspace/model/SessionField.h"

class LatestWins;

class PreviewModel {
  public:
    struct Deps {
        // The engine's rendered picture.
        std::function<FrameImage()> preview;
        // Whether any picture is on screen: rendered, or the frame as shot.
        std::function<bool()> anyPicture;
        // Asks the engine to render a frame; false when there is nothing to
        // render it from now.
        std::function<bool(int frame)> render;
        // Told why a LUT file could not be loaded.
        std::function<void(const QString &text)> lutError;
    };

    PreviewModel(FieldChanges &changes, Deps deps);
    ~PreviewModel();
    PreviewModel(const PreviewModel &) = delete;
    PreviewModel &operator=(const PreviewModel &) = delete;

    double previewFrameIndex() const { return previewFrameIndex_; }
    // The frame the preview's pictures show (as asked for when they were
    // requested); none before any.
    const std::optional<qint64> &previewFrame() const { return previewFrame_; }
    // The pictures show another frame than the slider chooses.
    bool previewIsStale() const;

    bool lutEnabled() const { return lutEnabled_; }
    const std::optional<QString> &lutPath() const { return lutPath_; }
    float lutBlend() const { return lutBlend_; }
    const std::optional<CubeLUT> &loadedLUT() const { return loadedLUT_; }
    const FrameImage &lutAppliedPreview() const { return lutAppliedPreview_; }
    bool scopeEnabled() const { return scopeEnabled_; }
    ScopeMode scopeMode() const { return scopeMode_; }
    // None while the scope is hidden, and until a shown picture is measured.
    const std::optional<ScopeData> &scopeData() const { return scopeData_; }
    // The LUT-applied picture while the LUT preview is on and made, else the
    // engine's.
    FrameImage displayedImage() const;
    // True while a scope measurement or LUT application is under way.
    bool busy() const;

    void setPreviewFrameIndex(double v);
    // Renders the frame the slider chooses; the pictures on screen stay until
    // it arrives.
    void requestPreview();
    // Another clip or none: the slider at its start, no frame shown and none
    // on its way.
    void clearFrames();
    // The frame as shot is on screen in place of any rendered one.
    void sourceFrameShown(qint64 frame);

    void setLutEnabled(bool on);
    void setLutBlend(float v);
    void setScopeMode(ScopeMode m);
    void toggleScope();
    void loadLUT(const std::optional<QString> &path);
    void removeLUT();
    // A saved tab's LUT: switch and intensity, and the table when its file is
    // still there.
    void restore(bool enabled, float blend, const std::optional<QString> &path);

    // The engine rendered another picture.
    void previewChanged();
    // After an action: the LUT picture and the scope follow the switch, the
    // intensity and the scope's toggle.
    void react(const std::set<SessionField> &changed);

  private:
    void refreshLUTPreview();
    void refreshScope();

    FieldChanges &changes_;
    Deps deps_;

    double previewFrameIndex_ = 0;
    std::optional<qint64> previewFrame_;
    // The frame of the preview on its way; the pictures on screen (and
    // previewFrame) stay until it arrives.
    std::optional<qint64> requestedPreviewFrame_;

    bool lutEnabled_ = false;
    std::optional<QString> lutPath_;
    float lutBlend_ = 1.0f;
    std::optional<CubeLUT> loadedLUT_;
    FrameImage lutAppliedPreview_;
    QByteArray lutSpare_;  // bytes of an earlier LUT picture, reused once unshared
    bool scopeEnabled_ = false;
    ScopeMode scopeMode_ = ScopeMode::histogram;
    std::optional<ScopeData> scopeData_;
    std::unique_ptr<LatestWins> scopeWork_;
    std::unique_ptr<LatestWins> lutWork_;
};
