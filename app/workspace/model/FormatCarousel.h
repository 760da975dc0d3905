// The format hub's carousel without widgets: the catalogue of camera formats,
// the ring's turn and every input rule (keys, scroll, drag, click), the ring
// geometry, and the zoom into a chosen format. Time comes from an injected
// clock, so the delayed steps (the scroll lock, the hand-over after a zoom)
// run under a test's control.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <vector>

struct FormatRgb {
    double r = 0, g = 0, b = 0;
};

// One camera format on the hub, from the format catalogue.
struct FormatItem {
    QUuid id;
    QString name;
    QString initials;
    FormatRgb color;
    bool isActive = true;
    QString imageName;
    bool needsSDK = false;

    // Built once, never changed, in display order.
    static const std::vector<FormatItem> &allFormats();
};

// How a change of the ring should be shown: at once, along a spring, or
// along an ease-in curve.
struct CarouselMotion {
    enum class Kind { None, Spring, EaseIn, EaseOut };
    Kind kind = Kind::None;
    double seconds = 0;  // spring response or curve duration
    double damping = 1;  // spring damping fraction
    bool operator==(const CarouselMotion &) const = default;
};

// Seconds since some fixed start, and actions run later on the owner's thread.
class CarouselClock {
  public:
    virtual ~CarouselClock() = default;
    virtual double now() const = 0;
    // Runs `fn` after `seconds` unless `context` is gone by then.
    virtual void after(double seconds, QObject *context, std::function<void()> fn) = 0;
};

// The event loop's clock and timers.
class SystemCarouselClock : public CarouselClock {
  public:
    SystemCarouselClock();
    double now() const override;
    void after(double seconds, QObject *context, std::function<void()> fn) override;

  private:
    QElapsedTimer timer_;
};

// Where one orb is drawn, relative to the centre of the ring area.
struct OrbPlacement {
    int index = 0;
    double angle = 0;
    double depth = 0;  // 1 in front, 0 at the back
    double scale = 1;  // includes the zoom of the zoom target
    double x = 0, y = 0;
    double opacity = 1;
    double z = 0;
    bool inFront = false;
    bool zoomTarget = false;
};

class FormatCarousel : public QObject {
    Q_OBJECT
  public:
    static constexpr double kCarouselRadius = 180.0;
    static constexpr double kOrbSize = 80.0;
    static constexpr double kScrollThreshold = 15.0;
    static constexpr double kScrollLockSeconds = 0.3;
    static constexpr double kSelectDelaySeconds = 0.5;
    static constexpr double kZoomScale = 12.0;
    static constexpr double kDragPointsPerRadian = 120.0;

    explicit FormatCarousel(CarouselClock *clock, QObject *parent = nullptr);

    const std::vector<FormatItem> &formats() const { return formats_; }
    int count() const { return int(formats_.size()); }
    double step() const { return step_; }

    double rotationAngle() const { return rotationAngle_; }
    double dragOffset() const { return dragOffset_; }
    std::optional<int> zoomingIndex() const { return zoomingIndex_; }
    double zoomScale() const { return zoomScale_; }
    double scrollAccumulator() const { return scrollAccumulator_; }
    bool isScrolling() const { return isScrolling_; }

    // The format in front (follows a drag under way).
    int selectedIndex() const;
    const FormatItem &selectedFormat() const { return formats_[std::size_t(selectedIndex())]; }
    // The orbs to draw, back to front.
    std::vector<int> visibleOrbIndices() const;

    // Ring geometry at a turn of `angle` (settled turn plus drag, or the value
    // an animation shows), time `t` in seconds and the shown zoom: the orbs
    // to draw, back to front.
    std::vector<OrbPlacement> placements(double angle, double t, double shownZoomScale) const;
    // The veil's opacity for a shown zoom scale.
    double veilOpacity(double shownZoomScale) const;

    enum class Key { Left, Right, A, D, Return };
    // Every key is reported as handled, also when it does nothing.
    bool handleKey(Key key);
    void stepCarousel(int direction);
    void handleScroll(double delta);
    // `translationX`: horizontal distance since the drag began, in points.
    void handleDragChanged(double translationX);
    void handleDragEnded();
    void handleOrbTap(int index, bool wasInFront);
    void bringToFront(int index);
    void zoomAndSelect(int index);
    // Back out of a zoom whose choice the owner refused: the ring is idle
    // again with the same format in front.
    void cancelZoom();

  signals:
    // The settled turn or the drag offset changed; show the new
    // rotationAngle() + dragOffset() along `motion`.
    void rotationChanged(CarouselMotion motion);
    // zoomingIndex() or zoomScale() changed; show the new scale along `motion`.
    void zoomChanged(CarouselMotion motion);
    void scrollingChanged(bool scrolling);
    // A format was chosen: the zoom has run for its half second.
    void formatChosen(const FormatItem &format);

  private:
    void setRotation(double angle, CarouselMotion motion);

    CarouselClock *clock_;
    const std::vector<FormatItem> &formats_;
    double step_;
    double rotationAngle_ = 0;
    double dragOffset_ = 0;
    std::optional<int> zoomingIndex_;
    double zoomScale_ = 1.0;
    double scrollAccumulator_ = 0;
    bool isScrolling_ = false;
    // Bumped by cancelZoom, so a hand-over scheduled before it is dropped.
    int zoomGeneration_ = 0;
};
