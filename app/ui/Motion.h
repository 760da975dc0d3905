// Animation curves of the interface: springs given by a response and a damping
// fraction, and ease-in, ease-out and ease-in-out curves of a duration. One
// process-wide switch turns every animation off, so tests see end states at
// once.
#pragma once

#include <QObject>
#include <QVariantAnimation>
#include <functional>

namespace ui {

struct Curve {
    enum class Kind { None, Spring, EaseIn, EaseOut, EaseInOut };
    Kind kind = Kind::None;
    double seconds = 0.0;  // a spring's response, or a curve's duration
    double damping = 1.0;  // a spring's damping fraction

    static Curve none() { return {}; }
    static Curve spring(double response, double dampingFraction) {
        return {Kind::Spring, response, dampingFraction};
    }
    static Curve easeIn(double s) { return {Kind::EaseIn, s, 1.0}; }
    static Curve easeOut(double s) { return {Kind::EaseOut, s, 1.0}; }
    static Curve easeInOut(double s) { return {Kind::EaseInOut, s, 1.0}; }

    // The fraction of the way from start to target after `t` seconds; a
    // spring may overshoot 1.
    double progress(double t) const;
    // How long the curve runs before it rests (a spring: until it stays
    // within a thousandth of its target).
    double duration() const;
};

// False while tests have switched animations off.
bool animationsEnabled();
void setAnimationsEnabled(bool on);

// Drives `apply` from `from` to `to` along `curve`, owned by `owner` and
// stopped with it. With animations off, or a curve of kind None, `apply` gets
// `to` at once and nullptr comes back. `done` runs when the target is reached.
QVariantAnimation *animate(QObject *owner, double from, double to, const Curve &curve,
                           std::function<void(double)> apply, std::function<void()> done = {});

// One animated number: set a target and the shown value follows along the
// curve, starting from where it is now (a retarget mid-flight glides on).
class AnimatedValue : public QObject {
    Q_OBJECT
  public:
    explicit AnimatedValue(double initial = 0.0, QObject *parent = nullptr);
    double value() const { return value_; }
    double target() const { return target_; }
    void setTarget(double target, const Curve &curve);
    // Jumps to `v` with no animation.
    void reset(double v);
    bool running() const { return anim_ != nullptr; }
  signals:
    void valueChanged(double value);

  private:
    double value_;
    double target_;
    QVariantAnimation *anim_ = nullptr;
};

}  // namespace ui
