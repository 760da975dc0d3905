/*
 * Computes easing and spring curves as functions of elapsed time and plays them through
 * QVariantAnimation. The Qt animation runs linearly from 0 to 1; its value is turned back into
 * seconds, and the curve turns those into the fraction of the way. AnimatedValue sits on top and
 * keeps one running animation at a time, stopping the old one before it starts the next.
 */
#include "app/ui/Motion.h"

#include <QEasingCurve>
#include <QPointer>
#include <atomic>
#include <cmath>

namespace ui {

namespace {
std::atomic<bool> g_animations{true};
constexpr double kTwoPi = 6.283185307179586;

// A unit spring (mass 1) released at 0 towards 1: stiffness (2π/response)²,
// damping 4π·ζ/response, as design tools describe springs.
double springProgress(double t, double response, double zeta) {
    if (t <= 0) return 0.0;
    const double w0 = kTwoPi / std::max(response, 1e-3);
    if (zeta < 1.0) {
        // This branch needs zeta below 1: at 1 wd would be 0 and the division below would fail.
        const double wd = w0 * std::sqrt(1.0 - zeta * zeta);
        const double e = std::exp(-zeta * w0 * t);
        return 1.0 - e * (std::cos(wd * t) + (zeta * w0 / wd) * std::sin(wd * t));
    }
    // Critically damped or slower: the critical form is close enough and never
    // overshoots.
    const double e = std::exp(-w0 * t);
    return 1.0 - e * (1.0 + w0 * t);
}
}  // namespace

double Curve::progress(double t) const {
    if (kind == Kind::None) return 1.0;
    if (kind == Kind::Spring) return springProgress(t, seconds, damping);
    if (seconds <= 0 || t >= seconds) return 1.0;
    const double x = std::max(0.0, t / seconds);
    QEasingCurve::Type type = QEasingCurve::InOutCubic;
    if (kind == Kind::EaseIn) type = QEasingCurve::InCubic;
    if (kind == Kind::EaseOut) type = QEasingCurve::OutCubic;
    return QEasingCurve(type).valueForProgress(x);
}

double Curve::duration() const {
    if (kind == Kind::None) return 0.0;
    if (kind != Kind::Spring) return seconds;
    // Find where the envelope stays below a thousandth.
    const double w0 = kTwoPi / std::max(seconds, 1e-3);
    if (damping >= 1.0) return std::min(4.0, 9.3 / w0);  // e^-x (1 + x) < 1e-3
    const double zeta = std::max(damping, 0.05);
    const double amplitude = 1.0 / std::sqrt(1.0 - zeta * zeta);
    // The envelope is amplitude·e^(-ζ·w0·t), solved for 0.001. Response 0.4 and damping 0.8 give
    // w0 = 15.7 and amplitude 1.67, so about 0.59 s. The cap of 4 s cuts very loose springs short.
    return std::min(4.0, std::log(1000.0 * amplitude) / (zeta * w0));
}

bool animationsEnabled() {
    return g_animations.load();
}
void setAnimationsEnabled(bool on) {
    g_animations.store(on);
}

QVariantAnimation *animate(QObject *owner, double from, double to, const Curve &curve,
                           std::function<void(double)> apply, std::function<void()> done) {
    // In these cases apply and done run before this function returns, so a caller must be ready
    // for them by then.
    if (!animationsEnabled() || curve.kind == Curve::Kind::None || curve.duration() <= 0 ||
        from == to) {
        apply(to);
        if (done) done();
        return nullptr;
    }
    auto *anim = new QVariantAnimation(owner);
    const double total = curve.duration();
    anim->setDuration(int(std::lround(total * 1000.0)));
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    QObject::connect(anim, &QVariantAnimation::valueChanged, owner, [=](const QVariant &v) {
        const double p = curve.progress(v.toDouble() * total);
        apply(from + (to - from) * p);
    });
    QObject::connect(anim, &QVariantAnimation::finished, owner, [=] {
        // A spring stops slightly off its target, so the exact end value is set before done runs.
        apply(to);
        if (done) done();
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    return anim;
}

AnimatedValue::AnimatedValue(double initial, QObject *parent)
    : QObject(parent), value_(initial), target_(initial) {}

void AnimatedValue::reset(double v) {
    // Stopped first, or its next tick would overwrite v. The animation deletes itself once
    // stopped, so the pointer must be dropped too.
    if (anim_) anim_->stop();
    anim_ = nullptr;
    target_ = v;
    if (v != value_) {
        value_ = v;
        emit valueChanged(v);
    }
}

void AnimatedValue::setTarget(double target, const Curve &curve) {
    if (anim_) {
        QVariantAnimation *old = anim_;
        anim_ = nullptr;
        old->stop();
    }
    target_ = target;
    QPointer<AnimatedValue> self(this);
    QVariantAnimation *a = animate(
        this, value_, target, curve,
        [self](double v) {
            if (!self || self->value_ == v) return;
            self->value_ = v;
            emit self->valueChanged(v);
        },
        [self] {
            if (self) self->anim_ = nullptr;
        });
    anim_ = a;
}

}  // namespace ui
