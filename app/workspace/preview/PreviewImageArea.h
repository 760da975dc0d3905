// The image area of the preview pane, as tall as the displayed picture's
// aspect ratio asks for its width: the compare view (when the original frame
// is there too) or the single picture, the person-mask overlay, and the
// scope along the bottom. Overlays let the pointer through to the divider.
#pragma once

#include <QImage>
#include <QWidget>
#include <optional>

#include "app/workspace/model/ScopeData.h"

class CompareView;
class FittedImage;
class ScopeView;

class PreviewImageArea : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kScopeInset = 8;

    explicit PreviewImageArea(QWidget *parent = nullptr);

    // `displayed` is what the pane shows (with the LUT when it is on); a null
    // `original` shows `displayed` alone.
    void setImages(const QImage &displayed, const QImage &original);
    void setMask(const QImage &mask);  // null: no overlay
    void setScope(const std::optional<ScopeData> &data, ScopeMode mode, bool shown);

    CompareView *compareView() const { return compare_; }
    FittedImage *singleImage() const { return single_; }
    FittedImage *maskOverlay() const { return mask_; }
    ScopeView *scopeView() const { return scope_; }
    bool comparing() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent *) override;

  private:
    void place();
    void fitHeight();
    double aspect_ = 16.0 / 9.0;
    CompareView *compare_;
    FittedImage *single_;
    FittedImage *mask_;
    ScopeView *scope_;
};
