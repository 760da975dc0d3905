/*
 * Each change to the divider is clamped between 5% and 95%, so neither side can be closed
 * entirely.
 */
#include "app/workspace/model/CompareDivider.h"

#include <algorithm>
#include <cmath>

void CompareDivider::dragTo(double x, double width) {
    // The negated comparison also turns away a NaN width.
    if (!(width > 0) || !std::isfinite(x)) return;
    fraction_ = std::min(std::max(x / width, kMin), kMax);
}

void CompareDivider::increment() {
    fraction_ = std::min(fraction_ + 0.1, kMax);
}

void CompareDivider::decrement() {
    fraction_ = std::max(fraction_ - 0.1, kMin);
}

QString CompareDivider::accessibilityValue() const {
    return QStringLiteral("%1% original visible").arg(static_cast<long long>(fraction_ * 100.0));
}
