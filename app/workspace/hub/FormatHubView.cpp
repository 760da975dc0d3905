/*
 * Turns input events into calls on a FormatCarousel and paints what that model reports. Its
 * rotationChanged and zoomChanged signals give the animated angle and zoom new targets, and each
 * step of those animations asks for a repaint. Painting and hit testing both read
 * shownPlacements(), so a click is judged by where the orbs are on screen, not by where they will
 * come to rest. A timer adds repaints while the hub is visible and animations are on.
 */
#include "app/workspace/hub/FormatHubView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <cmath>

#include "app/ui/Shadow.h"
#include "app/ui/Theme.h"
#include "app/workspace/hub/FormatOrb.h"
#include "app/workspace/hub/InfiniteGridBackground.h"

namespace {
// Ring, gap and label stack to 200 + 16 + 44 = 260 points, the block that ringCentre() centres in
// the widget.
constexpr double kRingW = 500, kRingH = 200, kLabelPad = 16, kLabelH = 44;
constexpr double kDragStart = 10;

ui::Curve toCurve(const CarouselMotion &m) {
    switch (m.kind) {
        case CarouselMotion::Kind::None:
            return ui::Curve::none();
        case CarouselMotion::Kind::Spring:
            return ui::Curve::spring(m.seconds, m.damping);
        case CarouselMotion::Kind::EaseIn:
            return ui::Curve::easeIn(m.seconds);
        case CarouselMotion::Kind::EaseOut:
            return ui::Curve::easeOut(m.seconds);
    }
    return ui::Curve::none();
}
}  // namespace

// Members are initialised in the header's declaration order, which must stay ownClock_, clock_,
// carousel_, because each is built from the one before. A clock passed in is not owned, so it has
// to outlive the view.
FormatHubView::FormatHubView(QWidget *parent, CarouselClock *clock)
    : QWidget(parent),
      ownClock_(clock ? nullptr : std::make_unique<SystemCarouselClock>()),
      clock_(clock ? clock : ownClock_.get()),
      carousel_(new FormatCarousel(clock_, this)),
      angle_(0.0, this),
      zoom_(1.0, this),
      labelFade_(1.0, this) {
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(tr("Format hub"));
    // Qt no longer clears the background for this widget, so paintEvent() has to cover every
    // pixel; the sky fill at its start does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    bob_.setInterval(50);
    connect(&bob_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(carousel_, &FormatCarousel::rotationChanged, this, [this](CarouselMotion m) {
        angle_.setTarget(carousel_->rotationAngle() + carousel_->dragOffset(), toCurve(m));
        const int now = carousel_->selectedIndex();
        if (now != shownIndex_) {
            shownIndex_ = now;
            // Dropped to 0 first so that a new name fades in; from a resting 1.0 the next line
            // would have nothing to animate.
            labelFade_.reset(0.0);
            labelFade_.setTarget(1.0, ui::Curve::easeInOut(0.2));
            setAccessibleDescription(carousel_->selectedFormat().name);
        }
        update();
    });
    connect(carousel_, &FormatCarousel::zoomChanged, this, [this](CarouselMotion m) {
        zoom_.setTarget(carousel_->zoomScale(), toCurve(m));
        update();
    });
    for (ui::AnimatedValue *v : {&angle_, &zoom_, &labelFade_})
        connect(v, &ui::AnimatedValue::valueChanged, this, qOverload<>(&QWidget::update));
}

FormatHubView::~FormatHubView() = default;

double FormatHubView::clockTime() const {
    // Orbs rest still while animations are off, so screens are repeatable.
    return ui::animationsEnabled() ? clock_->now() : 0.0;
}

QPointF FormatHubView::ringCentre() const {
    // With a height of 460 the top is (460 - 260) / 2 = 100 and the centre lies at 200; the label
    // then starts at 316. Below 260 the top turns negative.
    const double top = (height() - (kRingH + kLabelPad + kLabelH)) / 2.0;
    return {width() / 2.0, top + kRingH / 2.0};
}

QRect FormatHubView::ringRect() const {
    const QPointF c = ringCentre();
    return QRectF(c.x() - kRingW / 2, c.y() - kRingH / 2, kRingW, kRingH).toRect();
}

std::vector<OrbPlacement> FormatHubView::shownPlacements() const {
    return carousel_->placements(angle_.value(), clockTime(), zoom_.value());
}

QRectF FormatHubView::orbRect(int index) const {
    for (const OrbPlacement &p : shownPlacements()) {
        if (p.index != index) continue;
        const double r = FormatCarousel::kOrbSize / 2.0 * p.scale;
        const QPointF c = ringCentre() + QPointF(p.x, p.y);
        return {c.x() - r, c.y() - r, 2 * r, 2 * r};
    }
    return {};
}

QString FormatHubView::shownName() const {
    return carousel_->selectedFormat().name;
}

void FormatHubView::showEvent(QShowEvent *) {
    // Without animations clockTime() stays 0, so ticking would only repaint the same picture.
    if (ui::animationsEnabled()) bob_.start();
    setFocus(Qt::OtherFocusReason);
}

void FormatHubView::hideEvent(QHideEvent *) {
    bob_.stop();
}

void FormatHubView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    InfiniteGridBackground::paint(p, width(), height());

    const QPointF centre = ringCentre();
    // Later placements are painted over earlier ones. mouseReleaseEvent() walks the same list
    // backwards to find the topmost orb, so the two loops depend on one order.
    for (const OrbPlacement &o : shownPlacements()) {
        if (o.opacity <= 0.0) continue;
        const FormatItem &f = carousel_->formats()[std::size_t(o.index)];
        p.save();
        p.setOpacity(o.opacity);
        // Moving before scaling keeps the offset in widget points; the other way round o.x and o.y
        // would shrink with the orb.
        p.translate(centre + QPointF(o.x, o.y));
        p.scale(o.scale, o.scale);
        if (!o.zoomTarget) {
            // Floor shadow under the orb (its size already carries the scale).
            QPainterPath ellipse;
            ellipse.addEllipse(QPointF(0, 0), 30, 5);
            ui::drawShadow(p, ellipse, QColor(0, 0, 0, int(255 * 0.18 * o.depth)), 8,
                           QPointF(0, FormatCarousel::kOrbSize / 2 + 5 + 8));
        }
        FormatOrb::paint(p, f, o.inFront, FormatCarousel::kOrbSize);
        p.restore();
    }

    // The selected format's name, and "Coming Soon" for an inactive one.
    const FormatItem &sel = carousel_->selectedFormat();
    const QRectF label(0, centre.y() + kRingH / 2 + kLabelPad, width(), kLabelH);
    p.save();
    p.setOpacity(labelFade_.value());
    p.setFont(ui::theme::font(ui::TextStyle::Title3, true));
    p.setPen(ui::theme::primaryLabel());
    const int nameH = QFontMetrics(p.font()).height();
    p.drawText(QRectF(label.x(), label.y(), label.width(), nameH), Qt::AlignHCenter | Qt::AlignTop,
               sel.name);
    if (!sel.isActive) {
        p.setFont(ui::theme::font(ui::TextStyle::Caption));
        p.setPen(ui::theme::secondaryLabel());
        p.drawText(QRectF(label.x(), label.y() + nameH + 4, label.width(), 16),
                   Qt::AlignHCenter | Qt::AlignTop, tr("Coming Soon"));
    }
    p.restore();

    // Painted last so that the veil also covers the name.
    const double veil = carousel_->veilOpacity(zoom_.value());
    if (veil > 0) p.fillRect(rect(), ui::theme::withOpacity(Qt::white, veil));
}

void FormatHubView::keyPressEvent(QKeyEvent *e) {
    using K = FormatCarousel::Key;
    const bool repeat = e->isAutoRepeat();
    switch (e->key()) {
        case Qt::Key_Left:
            carousel_->handleKey(K::Left);
            break;
        case Qt::Key_Right:
            carousel_->handleKey(K::Right);
            break;
        case Qt::Key_A:
            carousel_->handleKey(K::A);
            break;
        case Qt::Key_D:
            carousel_->handleKey(K::D);
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A held arrow key keeps turning the ring, but a held Return must not choose again.
            // The dropped repeat is still accepted below, so it does not reach the parent.
            if (!repeat) carousel_->handleKey(K::Return);
            break;
        default:
            QWidget::keyPressEvent(e);
            return;
    }
    e->accept();
}

void FormatHubView::mousePressEvent(QMouseEvent *e) {
    // While zooming the veil takes every click.
    if (carousel_->zoomingIndex() || e->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    // A press outside the ring leaves pressed_ false, and the move and release handlers then do
    // nothing.
    pressed_ = ringRect().contains(e->position().toPoint());
    dragging_ = false;
    pressPos_ = e->position();
}

void FormatHubView::mouseMoveEvent(QMouseEvent *e) {
    if (!pressed_ || carousel_->zoomingIndex()) return;
    const QPointF d = e->position() - pressPos_;
    // A move of (6, 8) has length 10 and starts the drag, which then lasts until release even if
    // the pointer comes back. The model gets the whole horizontal distance from the press, here 6,
    // not the step since the last event.
    if (!dragging_ && std::hypot(d.x(), d.y()) >= kDragStart) dragging_ = true;
    if (dragging_) carousel_->handleDragChanged(d.x());
}

void FormatHubView::mouseReleaseEvent(QMouseEvent *e) {
    if (!pressed_) return;
    // Cleared before the zoom test, so a press overtaken by a zoom does not linger.
    pressed_ = false;
    if (carousel_->zoomingIndex()) return;
    if (dragging_) {
        dragging_ = false;
        carousel_->handleDragEnded();
        return;
    }
    // A click: the front-most drawn orb under the pointer.
    const auto shown = shownPlacements();
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        if (it->opacity <= 0) continue;
        const QPointF c = ringCentre() + QPointF(it->x, it->y);
        const double r = FormatCarousel::kOrbSize / 2.0 * it->scale;
        if (std::hypot(e->position().x() - c.x(), e->position().y() - c.y()) <= r) {
            carousel_->handleOrbTap(it->index, it->inFront);
            return;
        }
    }
}

void FormatHubView::wheelEvent(QWheelEvent *e) {
    // Trackpads report pixels; a wheel notch (120 eighths of a degree) counts
    // as 16 points, just past the step threshold, so one notch turns once.
    QPointF d = e->pixelDelta();
    if (d.isNull()) d = QPointF(e->angleDelta()) / 120.0 * 16.0;
    // The stronger axis wins, and a tie goes to the horizontal one. Vertical movement changes
    // sign: one notch with an angle delta of (0, 120) becomes (0, 16) and reaches the model as
    // -16.
    const double delta = std::abs(d.x()) >= std::abs(d.y()) ? d.x() : -d.y();
    carousel_->handleScroll(delta);
    // The hub only watches: the event goes on to whatever is under it.
    e->ignore();
}
