/*
 * Plays a timed sequence on a painted panel and calls a callback at its end. step_ holds the next
 * step: start() sets it to 1, and runStep() carries out one step, which sets the status text or
 * starts an animation and arms wait_, whose timeout calls runStep() again. The animations write
 * progress_ and opacity_ and ask for a repaint, and paintEvent() draws from those fields alone.
 * Cancelling shortens the waits but skips no step, so the end is reached by the same path.
 */
#include "app/shell/SplashView.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "app/shell/AppArt.h"
#include "app/ui/Motion.h"
#include "app/ui/Shadow.h"

SplashView::SplashView(std::function<void()> onFinished, QWidget *parent)
    : QWidget(parent),
      onFinished_(std::move(onFinished)),
      statusText_(QStringLiteral("Initializing\u2026")) {
    wait_.setSingleShot(true);
    connect(&wait_, &QTimer::timeout, this, &SplashView::runStep);
}

SplashView::~SplashView() = default;

QString SplashView::subtitle() {
    return QStringLiteral("Noise removal for camera RAW video");
}

QRect SplashView::panelRect() const {
    return QRect((width() - kPanelWidth) / 2, (height() - kPanelHeight) / 2, kPanelWidth,
                 kPanelHeight);
}

void SplashView::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // Starting is put off until the show event has been handled. start() checks step_ again, since
    // a second show or a cancel() may come in between.
    if (step_ == 0) QTimer::singleShot(0, this, &SplashView::start);
}

void SplashView::start() {
    if (step_ != 0) return;
    clock_.start();
    step_ = 1;
    runStep();
}

// Before the start it runs the sequence with waits of zero; during a wait it takes the next step
// at once. If that was the last wait, the callback is called from inside cancel().
void SplashView::cancel() {
    if (finished_) return;
    cancelled_ = true;
    if (step_ == 0)
        start();
    else if (wait_.isActive()) {
        wait_.stop();
        runStep();
    }
}

void SplashView::wait(int ms) {
    // A cancelled sequence still goes through its steps, without waiting.
    wait_.start(cancelled_ ? 0 : std::max(0, ms));
}

// field must point to progress_ or opacity_, because its address picks the animation slot. An
// animation still running on the same field is stopped, so two never write to it together.
void SplashView::animateTo(double *field, double to, int ms, bool easeOut) {
    QPointer<QVariantAnimation> &slot = field == &progress_ ? progressAnim_ : opacityAnim_;
    if (slot) slot->stop();
    // Without animations the field jumps to its end value, but the step's wait still applies
    // unless the sequence was cancelled.
    if (!ui::animationsEnabled() || cancelled_) {
        *field = to;
        update();
        return;
    }
    auto *a = new QVariantAnimation(this);
    a->setStartValue(*field);
    a->setEndValue(to);
    a->setDuration(ms);
    a->setEasingCurve(easeOut ? QEasingCurve::OutQuad : QEasingCurve::Linear);
    connect(a, &QVariantAnimation::valueChanged, this, [this, field](const QVariant &v) {
        *field = v.toDouble();
        update();
    });
    // The slot is a QPointer because the animation deletes itself when it stops; it then reads as
    // null.
    slot = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

// The switch sees the step's number before the increment, so step_ already names the following
// step while this one runs. Uncancelled, the waits come to about 500 + 400 + 1100 + 200 + 350 =
// 2550 ms.
void SplashView::runStep() {
    switch (step_++) {
        case 1:
            statusText_ = QStringLiteral("Loading components\u2026");
            animateTo(&progress_, 0.6, 500, false);
            wait(500);
            break;
        case 2:
            statusText_ = QStringLiteral("Preparing workspace\u2026");
            animateTo(&progress_, 0.9, 400, false);
            wait(400);
            break;
        case 3:
            // The panel stays up at least the minimum time, however fast the
            // steps before went.
            wait(int(kMinimumMs - clock_.elapsed()));
            break;
        case 4:
            statusText_ = QStringLiteral("Ready");
            animateTo(&progress_, 1.0, 200, false);
            wait(200);
            break;
        case 5:
            animateTo(&opacity_, 0.0, 300, true);
            // 50 ms longer than the fade, so the panel is gone before the end is reported.
            wait(350);
            break;
        default:
            // step_ goes on counting past 5, so any later call lands here too; this check keeps
            // the callback to a single call.
            if (finished_) return;
            // The animations end where they were going, even when cut short.
            if (progressAnim_) progressAnim_->stop();
            if (opacityAnim_) opacityAnim_->stop();
            progress_ = 1.0;
            opacity_ = 0.0;
            // Set before the callback, so isFinished() is already true inside it and a cancel()
            // made there returns at once.
            finished_ = true;
            update();
            if (onFinished_) onFinished_();
            return;
    }
    update();
}

void SplashView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Applies to what is drawn after it, so the fade covers the whole panel.
    p.setOpacity(opacity_);
    const QRectF panel = panelRect();
    QPainterPath clip;
    clip.addRoundedRect(panel, 12, 12);
    p.setClipPath(clip);

    QLinearGradient bg(panel.topLeft(), panel.bottomLeft());
    bg.setColorAt(0, QColor::fromRgbF(0.08f, 0.08f, 0.08f));
    bg.setColorAt(1, QColor::fromRgbF(0.12f, 0.12f, 0.12f));
    p.fillRect(panel, bg);

    // Mark and word, 200 high together, centred in the space above the
    // progress group.
    const double progressTop = panel.bottom() - 32 - 8 - 14 - 4;
    const QFont sub = [] {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(13);
        f.setWeight(QFont::Medium);
        return f;
    }();
    // The gap of 8 above the subtitle plus the height of its line.
    const double subtitleHeight = 8 + QFontMetricsF(sub).height();
    const double logoTop = panel.top() + (progressTop - panel.top() - 200 - subtitleHeight) / 2;
    const QRectF logo(panel.center().x() - 100, logoTop, 200, 200);
    const QRectF markBox(logo.center().x() - 66, logo.top() + 8, 132, 132);
    QPainterPath markShape;
    // The measures are 256ths of the box: at 132 wide the inset is 132 * 16 / 256 = 8.25 and the
    // corner radius about 26.8.
    markShape.addRoundedRect(
        markBox.adjusted(markBox.width() * 16 / 256, markBox.height() * 16 / 256,
                         -markBox.width() * 16 / 256, -markBox.height() * 16 / 256),
        markBox.width() * 52 / 256, markBox.width() * 52 / 256);
    // Drawn before the mark, so that the shadow lies under it.
    ui::drawShadow(p, markShape, QColor(0, 0, 0, 102), 16, QPointF(0, 8));
    AppArt::paintMark(p, markBox);
    QFont word(QStringLiteral("DejaVu Sans"));
    word.setPixelSize(34);
    word.setBold(true);
    p.setFont(word);
    p.setPen(Qt::white);
    p.drawText(QRectF(logo.left() - 60, markBox.bottom() + 6, logo.width() + 120,
                      logo.bottom() - markBox.bottom() - 6),
               Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("Calmgrain"));

    p.setFont(sub);
    p.setPen(QColor(255, 255, 255, 128));
    p.drawText(QRectF(panel.left(), logo.bottom() + 8, panel.width(), subtitleHeight - 8),
               Qt::AlignCenter, subtitle());

    // Progress bar and status line, 32 above the bottom edge.
    const QRectF track(panel.center().x() - 130, progressTop, 260, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 38));
    p.drawRoundedRect(track, 2, 2);
    QRectF fill = track;
    // At a progress of 0.6 the bar is 260 * 0.6 = 156 wide.
    fill.setWidth(track.width() * std::clamp(progress_, 0.0, 1.0));
    QColor orange(0xff, 0x95, 0x00);
    orange.setAlphaF(0.8f);
    p.setBrush(orange);
    if (fill.width() > 0) p.drawRoundedRect(fill, 2, 2);
    QFont status(QStringLiteral("DejaVu Sans"));
    status.setPixelSize(11);
    p.setFont(status);
    p.setPen(QColor(255, 255, 255, 102));
    p.drawText(QRectF(panel.left(), track.bottom() + 8, panel.width(), 14), Qt::AlignCenter,
               statusText_);
}
