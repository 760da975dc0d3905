/*
 * Holds the ring's turn as a settled angle plus a drag offset, and turns input into a new angle or
 * a zoom. State changes first, then a signal tells the view which motion to show; the view passes
 * its animated values back to placements and veilOpacity. Choosing a format marks the orb,
 * enlarges it and schedules formatChosen on the clock. The zoom state outlasts that signal until
 * cancelZoom clears it, and keys do nothing meanwhile.
 */
#include "app/workspace/model/FormatCarousel.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/engine/FormatCatalogue.h"

namespace {
constexpr double kPi = 3.14159265358979323846;

CarouselMotion spring(double response, double damping) {
    return {CarouselMotion::Kind::Spring, response, damping};
}
}  // namespace

const std::vector<FormatItem> &FormatItem::allFormats() {
    // A local static, so the random ids are made once and stay the same for the whole run, and the
    // reference each carousel keeps stays valid.
    static const std::vector<FormatItem> all = [] {
        std::vector<FormatItem> out;
        for (const FormatCatalogue::HubFormat &f : FormatCatalogue::hubFormats())
            out.push_back(FormatItem{QUuid::createUuid(),
                                     f.name,
                                     f.initials,
                                     {f.colour.r, f.colour.g, f.colour.b},
                                     true,
                                     f.logo,
                                     f.needsSdk});
        return out;
    }();
    return all;
}

SystemCarouselClock::SystemCarouselClock() {
    timer_.start();
}

double SystemCarouselClock::now() const {
    return timer_.nsecsElapsed() / 1e9;
}

void SystemCarouselClock::after(double seconds, QObject *context, std::function<void()> fn) {
    // The timer takes whole milliseconds; rounding keeps a product just below a whole number from
    // losing one.
    QTimer::singleShot(int(std::lround(seconds * 1000.0)), context, std::move(fn));
}

// The catalogue needs at least one format: the step and selectedIndex both divide by the count.
FormatCarousel::FormatCarousel(CarouselClock *clock, QObject *parent)
    : QObject(parent),
      clock_(clock),
      formats_(FormatItem::allFormats()),
      step_(2.0 * kPi / double(FormatItem::allFormats().size())) {}

int FormatCarousel::selectedIndex() const {
    const long long n = count();
    // Orb i sits at step_ * i plus the turn and is in front when that is zero, hence the minus
    // sign. The second modulo lifts negatives: with 12 formats, a turn of +1 step gives r = -1,
    // and (-1 + 12) % 12 = 11.
    const long long r = std::llround(-(rotationAngle_ + dragOffset_) / step_);
    return int(((r % n) + n) % n);
}

std::vector<int> FormatCarousel::visibleOrbIndices() const {
    std::vector<int> out;
    // Time 0 will do, since time moves only an orb's y, not which orbs are drawn or their order.
    for (const OrbPlacement &p : placements(rotationAngle_ + dragOffset_, 0.0, zoomScale_))
        out.push_back(p.index);
    return out;
}

std::vector<OrbPlacement> FormatCarousel::placements(double angle, double t,
                                                     double shownZoomScale) const {
    struct Item {
        double cosine;
        OrbPlacement p;
    };
    std::vector<Item> items;
    const int n = count();
    for (int i = 0; i < n; ++i) {
        const double a = step_ * i + angle;
        const double c = std::cos(a);
        // Drops orbs more than about 107 degrees from the front, so the depth of those drawn stays
        // above 0.35.
        if (!(c > -0.3)) continue;
        OrbPlacement p;
        p.index = i;
        p.angle = a;
        p.depth = (c + 1.0) / 2.0;
        // Depth 0.85 is a cosine of 0.7, about 46 degrees to either side of the front.
        p.inFront = p.depth > 0.85;
        p.zoomTarget = zoomingIndex_ && *zoomingIndex_ == i;
        const double base = 0.55 + 0.45 * p.depth;
        if (p.zoomTarget) {
            p.x = 0;
            p.y = 0;
            p.scale = base * shownZoomScale;
            // Above the 100 that any other orb can reach, so the target covers them all whatever
            // its place in the list.
            p.z = 200;
        } else {
            p.x = std::sin(a) * kCarouselRadius;
            // A bob of 3 units every 3 seconds, its phase spread once round the ring so neighbours
            // move out of step, plus an offset that grows to nearly -8 for the rearmost orbs
            // drawn.
            p.y = 3.0 * std::sin(2.0 * kPi * t / 3.0 + 2.0 * kPi * i / n) - 12.0 * (1.0 - p.depth);
            p.scale = base;
            p.z = 100.0 * p.depth;
        }
        // During a zoom the other orbs stay in the list but are fully transparent.
        p.opacity = zoomingIndex_ ? (p.zoomTarget ? 1.0 : 0.0) : 0.35 + 0.65 * p.depth;
        items.push_back({c, p});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.cosine < b.cosine; });
    std::vector<OrbPlacement> out;
    for (const Item &it : items) out.push_back(it.p);
    return out;
}

double FormatCarousel::veilOpacity(double shownZoomScale) const {
    if (!zoomingIndex_) return 0.0;
    // Fully opaque from scale 5 on, well before the zoom ends at 12; scale 3 gives 0.5.
    return std::clamp((shownZoomScale - 1.0) * 0.25, 0.0, 1.0);
}

void FormatCarousel::setRotation(double angle, CarouselMotion motion) {
    rotationAngle_ = angle;
    emit rotationChanged(motion);
}

bool FormatCarousel::handleKey(Key key) {
    // Swallows keys during a zoom, so the ring cannot turn away from the chosen orb.
    if (zoomingIndex_) return true;
    switch (key) {
        case Key::Left:
        case Key::A:
            stepCarousel(-1);
            break;
        case Key::Right:
        case Key::D:
            stepCarousel(+1);
            break;
        case Key::Return: {
            const int i = selectedIndex();
            if (formats_[std::size_t(i)].isActive) zoomAndSelect(i);
            break;
        }
    }
    return true;
}

void FormatCarousel::stepCarousel(int direction) {
    // Lowering the angle brings the next index to the front. The angle is never wrapped, so a step
    // across the end of the list remains one short turn.
    setRotation(rotationAngle_ - step_ * direction, spring(0.35, 0.8));
}

void FormatCarousel::handleScroll(double delta) {
    // Scrolling during the lock is discarded, not saved up, so one long gesture does not run
    // through several formats.
    if (isScrolling_) return;
    scrollAccumulator_ += delta;
    double turn = 0;
    // Deltas of 8 and 8 add up to 16 and turn one step; exactly 15 does not. What exceeds the
    // threshold is dropped. A positive total selects the previous index, the opposite of
    // stepCarousel(+1).
    if (scrollAccumulator_ > kScrollThreshold)
        turn = step_;
    else if (scrollAccumulator_ < -kScrollThreshold)
        turn = -step_;
    else
        return;
    scrollAccumulator_ = 0;
    isScrolling_ = true;
    emit scrollingChanged(true);
    setRotation(rotationAngle_ + turn, spring(0.35, 0.8));
    clock_->after(kScrollLockSeconds, this, [this] {
        isScrolling_ = false;
        emit scrollingChanged(false);
    });
}

void FormatCarousel::handleDragChanged(double translationX) {
    // The translation is measured from the start of the drag, so it replaces the offset instead of
    // adding to it: 60 points are 0.5 radians.
    dragOffset_ = translationX / kDragPointsPerRadian;
    emit rotationChanged({});
}

void FormatCarousel::handleDragEnded() {
    // Moving the offset into the settled angle leaves their sum, and so the picture, unchanged.
    // The spring then runs from there to the nearest whole step.
    rotationAngle_ += dragOffset_;
    dragOffset_ = 0;
    emit rotationChanged({});
    setRotation(step_ * std::round(rotationAngle_ / step_), spring(0.4, 0.75));
}

void FormatCarousel::handleOrbTap(int index, bool wasInFront) {
    if (index < 0 || index >= count()) return;
    // A tap on a side orb only turns it to the front; choosing it takes another tap.
    if (!wasInFront) {
        bringToFront(index);
        return;
    }
    if (formats_[std::size_t(index)].isActive) zoomAndSelect(index);
}

void FormatCarousel::bringToFront(int index) {
    const double x = -step_ * index - rotationAngle_;
    // Wraps the turn into half a circle either way, so the ring takes the shorter path. With 12
    // formats at angle 0, index 11 asks for -330 degrees and gets +30.
    const double delta = std::atan2(std::sin(x), std::cos(x));
    setRotation(rotationAngle_ + delta, spring(0.5, 0.75));
}

void FormatCarousel::zoomAndSelect(int index) {
    if (index < 0 || index >= count()) return;
    zoomingIndex_ = index;
    // Sent while the scale is still 1, so the view can mark the target before the scale starts to
    // grow.
    emit zoomChanged({});
    zoomScale_ = kZoomScale;
    emit zoomChanged({CarouselMotion::Kind::EaseIn, 0.4, 1.0});
    // A new zoom also outdates the hand-over of an earlier one; the callback emits only if its
    // number is still current.
    const int generation = ++zoomGeneration_;
    const FormatItem chosen = formats_[std::size_t(index)];
    clock_->after(kSelectDelaySeconds, this, [this, generation, chosen] {
        if (generation == zoomGeneration_) emit formatChosen(chosen);
    });
}

void FormatCarousel::cancelZoom() {
    ++zoomGeneration_;
    // An idle ring sends no signal, so calling this without a zoom is harmless.
    if (!zoomingIndex_ && zoomScale_ == 1.0) return;
    zoomingIndex_.reset();
    zoomScale_ = 1.0;
    emit zoomChanged({CarouselMotion::Kind::EaseOut, 0.3, 1.0});
}
