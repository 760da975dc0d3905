/*
 * Stacks four child views and shows either the comparison or the single picture, with the mask and
 * the scope above. setImages() picks the view and takes over the picture's aspect ratio, from
 * which the area's height and the children's geometry are derived. A resize runs both derivations
 * again.
 */
#include "app/workspace/preview/PreviewImageArea.h"

#include <cmath>

#include "app/workspace/FittedImage.h"
#include "app/workspace/preview/CompareView.h"
#include "app/workspace/preview/ScopeView.h"

PreviewImageArea::PreviewImageArea(QWidget *parent) : QWidget(parent) {
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    // Later siblings stack above earlier ones, so this order of creation puts the mask over the
    // pictures and the scope over the mask.
    compare_ = new CompareView(this);
    single_ = new FittedImage(this);
    single_->setCornerRadius(8);
    mask_ = new FittedImage(this);
    mask_->setAttribute(Qt::WA_TransparentForMouseEvents);
    mask_->hide();
    scope_ = new ScopeView(this);
    scope_->setAttribute(Qt::WA_TransparentForMouseEvents);
    scope_->hide();
    compare_->hide();
}

bool PreviewImageArea::comparing() const {
    // isHidden() reads the view's own flag, so the answer also holds while the pane itself is not
    // on screen.
    return !compare_->isHidden();
}

void PreviewImageArea::setImages(const QImage &displayed, const QImage &original) {
    const double a =
        displayed.isNull() ? 0.0 : double(displayed.width()) / std::max(displayed.height(), 1);
    // A null picture gives 0 and keeps the last ratio, so aspect_ stays positive and
    // heightForWidth() can divide by it.
    if (std::isfinite(a) && a > 0 && a != aspect_) {
        aspect_ = a;
        fitHeight();
    }
    const bool compare = !original.isNull() && !displayed.isNull();
    if (compare) {
        // A compare view put on screen again starts with its divider in the middle.
        if (compare_->isHidden()) compare_->resetDivider();
        compare_->setImages(original, displayed);
        single_->setImage({});
    } else {
        compare_->setImages({}, {});
        single_->setImage(displayed);
    }
    compare_->setVisible(compare);
    single_->setVisible(!compare);
    place();
}

void PreviewImageArea::setMask(const QImage &mask) {
    mask_->setImage(mask);
    mask_->setVisible(!mask.isNull());
    if (!mask.isNull()) mask_->raise();
    scope_->raise();
}

void PreviewImageArea::setScope(const std::optional<ScopeData> &data, ScopeMode mode, bool shown) {
    scope_->setData(data);
    scope_->setMode(mode);
    scope_->setVisible(shown && data.has_value());
    scope_->raise();
}

int PreviewImageArea::heightForWidth(int w) const {
    // At 16:9 a width of 480 gives 270. The result is at least 1, also for a zero or negative
    // width.
    return std::max(1, int(std::lround(std::max(w, 0) / aspect_)));
}

QSize PreviewImageArea::sizeHint() const {
    return {480, heightForWidth(480)};
}

void PreviewImageArea::resizeEvent(QResizeEvent *) {
    // Hosts with aligned layouts hand out the size hint, not the height for
    // the width: pin the height to what the width asks for.
    fitHeight();
    place();
}

void PreviewImageArea::fitHeight() {
    const int want = heightForWidth(width());
    // setFixedHeight() can cause another resize, which comes back here; the check ends that loop
    // once both limits match.
    if (minimumHeight() != want || maximumHeight() != want) setFixedHeight(want);
}

void PreviewImageArea::place() {
    // The compare view takes the picture's aspect ratio, fitted into the area.
    const QRectF fitted = QRectF(0, 0, width(), height());
    QSizeF s(aspect_, 1.0);
    // In an area of 480x270 a 4:3 picture scales to 360x270 and starts at x 60.
    s.scale(fitted.size(), Qt::KeepAspectRatio);
    const QRect base = QRectF(fitted.center().x() - s.width() / 2,
                              fitted.center().y() - s.height() / 2, s.width(), s.height())
                           .toRect();
    compare_->setGeometry(base);
    single_->setGeometry(rect());
    mask_->setGeometry(rect());
    const int sw = std::max(0, width() - 2 * kScopeInset);
    // In an area of 480x270 the scope starts at (8, 142) and is 464 wide and 120 high.
    scope_->setGeometry(kScopeInset, height() - kScopeInset - ScopeView::kHeight, sw,
                        ScopeView::kHeight);
}
