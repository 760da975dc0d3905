// What the preview pane shows over the engine's rendered picture: the LUT
// applied to it at an intensity, and the video scope measuring what is shown.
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
    // preview gives the engine's rendered picture; lutError is told why a
    // LUT file could not be loaded.
    PreviewModel(FieldChanges &changes, std::function<FrameImage()> preview,
                 std::function<void(const QString &text)> lutError);
    ~PreviewModel();
    PreviewModel(const PreviewModel &) = delete;
    PreviewModel &operator=(const PreviewModel &) = delete;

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
    std::function<FrameImage()> preview_;
    std::function<void(const QString &)> lutError_;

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
