/*
 * Turns a run's numbers into what the user sees: a ring, a bar and a few lines of text.
 * setProgress() clamps the fraction once and gives it to both ring and bar, so the two agree, then
 * sets the frame caption and the estimate. The clip's name and the elapsed time take another path:
 * bind() rereads them from the session model at each fieldsChanged. The ring's percentage text
 * changes at once, while its arc eases towards the same value and repaints at each step.
 */
#include "app/workspace/screens/ProcessingScreen.h"

#include <QAccessible>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/ElidedLabel.h"
#include "app/ui/Motion.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/DisplayTexts.h"
#include "app/workspace/model/SessionModel.h"

using ui::TextStyle;
namespace theme = ui::theme;

namespace {
// NaN and both infinities become 0, so an infinite value reads as no progress and not as finished.
// The finite test has to come first because std::clamp passes NaN through. Finite values are only
// limited: 1.2 gives 1.
double clamped(double p) {
    return std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0;
}
}  // namespace

ProgressRing::ProgressRing(QWidget *parent)
    : QWidget(parent), arc_(new ui::AnimatedValue(0, this)) {
    setFixedSize(120, 120);
    setAccessibleName(tr("Processing progress"));
    connect(arc_, &ui::AnimatedValue::valueChanged, this, [this] { update(); });
    setProgress(0, std::nullopt);
}

void ProgressRing::setProgress(double progress, const std::optional<QString> &speed) {
    const double p = clamped(progress);
    percent_ = DisplayTexts::percentText(p);
    speed_ = speed.value_or(QString());
    setAccessibleDescription(tr("%1 percent").arg(DisplayTexts::wholePercent(p)));
    // Starts the easing only for a new target, so repeated reports of the same progress leave a
    // running animation alone. The update() after it still repaints for a changed speed.
    if (p != arc_->target()) arc_->setTarget(p, ui::Curve::easeInOut(0.3));
    update();
}

double ProgressRing::shownProgress() const {
    return arc_->value();
}

void ProgressRing::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 8 px pen is centred on the outline, so an inset of 4 keeps the whole stroke inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    QPen track(theme::withOpacity(theme::accent(), 0.15), 8, Qt::SolidLine, Qt::FlatCap);
    p.setPen(track);
    p.drawEllipse(r);
    const double shown = clamped(arc_->value());
    // At a quarter done the sweep is 0.25 * 360 * 16 = 1440, negated to run clockwise from the
    // start at 90 * 16, which is twelve o'clock.
    if (shown > 0) {
        QPen arc(theme::accent(), 8, Qt::SolidLine, Qt::RoundCap);
        p.setPen(arc);
        // Qt's angles run counter-clockwise from three o'clock in 1/16 degree.
        p.drawArc(r, 90 * 16, -int(std::lround(shown * 360 * 16)));
    }
    QFont big = theme::monospacedDigits(TextStyle::Body, true);
    big.setPixelSize(28);
    p.setFont(big);
    p.setPen(theme::primaryLabel());
    // Without a speed the percentage is centred. With one, its box ends at height() / 2 + 4 = 64
    // whatever the font's height, and the speed takes the 14 px from 66 to 80.
    const QFontMetrics fm(big);
    const int textTop =
        speed_.isEmpty() ? (height() - fm.height()) / 2 : height() / 2 - fm.height() + 4;
    p.drawText(QRect(0, textTop, width(), fm.height()), Qt::AlignCenter, percent_);
    if (!speed_.isEmpty()) {
        p.setFont(theme::monospacedDigits(TextStyle::Caption2));
        p.setPen(theme::secondaryLabel());
        p.drawText(QRect(0, textTop + fm.height() + 2, width(), 14), Qt::AlignCenter, speed_);
    }
}

ProcessingScreen::ProcessingScreen(QWidget *parent) : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setSpacing(24);
    col->addStretch(1);
    ring_ = new ProgressRing(this);
    col->addWidget(ring_, 0, Qt::AlignHCenter);

    auto *names = new QVBoxLayout;
    names->setSpacing(6);
    name_ = new ui::ElidedLabel({}, this);
    name_->setElideMode(Qt::ElideMiddle);
    name_->setAlignment(Qt::AlignCenter);
    name_->setFont(theme::font(TextStyle::Headline));
    name_->setMaximumWidth(480);
    names->addWidget(name_, 0, Qt::AlignHCenter);
    frames_ = ui::textLabel(this, {}, TextStyle::Callout, true);
    names->addWidget(frames_, 0, Qt::AlignHCenter);
    col->addLayout(names);

    auto *barBox = new QWidget(this);
    barBox->setFixedWidth(300);
    auto *barCol = new QVBoxLayout(barBox);
    barCol->setContentsMargins(0, 0, 0, 0);
    barCol->setSpacing(6);
    bar_ = new QProgressBar(barBox);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    barCol->addWidget(bar_);
    auto *times = new QHBoxLayout;
    elapsed_ = ui::textLabel(barBox, {}, TextStyle::Caption, true);
    elapsed_->setFont(theme::monospacedDigits(TextStyle::Caption));
    times->addWidget(elapsed_);
    times->addStretch(1);
    eta_ = ui::textLabel(barBox, {}, TextStyle::Caption, true);
    eta_->setFont(theme::monospacedDigits(TextStyle::Caption));
    times->addWidget(eta_);
    barCol->addLayout(times);
    col->addWidget(barBox, 0, Qt::AlignHCenter);

    cancel_ = ws::button(this, tr("Cancel"), ws::ButtonStyle::Bordered, ws::ButtonSize::Large);
    cancel_->setMinimumWidth(96);
    connect(cancel_, &QPushButton::clicked, this, &ProcessingScreen::cancelClicked);
    col->addWidget(cancel_, 0, Qt::AlignHCenter);
    col->addStretch(1);
    // These setters write to the ring, the bar and the labels, so they come after all of them are
    // built. They leave the screen at zero with the name and the elapsed time hidden.
    setProgress(0, 0, 0, {}, 0);
    setClipName({});
    setElapsed(std::nullopt);
}

void ProcessingScreen::setProgress(double progress, int frame, int total, const QString &eta,
                                   double fps, bool waiting) {
    const double p = clamped(progress);
    ring_->setProgress(p, DisplayTexts::speedText(fps));
    // The bar counts in thousandths, so 0.4567 is shown as 457.
    bar_->setValue(int(std::lround(p * 1000)));
    frames_->setText(waiting ? DisplayTexts::waitingForCoreText()
                             : DisplayTexts::frameCaption(frame, total));
    // No estimate is true before the run has begun.
    eta_->setText(waiting ? QString() : eta);
}

void ProcessingScreen::setClipName(const QString &name) {
    name_->setText(name);
    name_->setVisible(!name.isEmpty());
}

void ProcessingScreen::setElapsed(std::optional<double> seconds) {
    elapsed_->setVisible(seconds.has_value());
    elapsed_->setText(seconds ? DisplayTexts::elapsedText(*seconds) : QString());
}

// The lambda keeps a reference to the model for as long as the connection lives. Having this
// screen as the context object ends the connection with the screen. A second call adds a
// connection and does not replace the first.
void ProcessingScreen::bind(SessionModel &model) {
    auto update = [this, &model] {
        setElapsed(model.processingStartTime() ? std::optional(model.processingElapsed())
                                               : std::nullopt);
        // A CinemaDNG folder is named by the folder itself.
        setClipName(model.inputPath() ? QFileInfo(*model.inputPath()).completeBaseName()
                                      : QString());
    };
    connect(&model, &SessionModel::fieldsChanged, this, update);
    // The signal reports later changes only, so the present values are read once here.
    update();
}

QString ProcessingScreen::percentText() const {
    return ring_->percentText();
}
// isHidden() looks at the label's own flag, which setClipName() sets, so the answer holds even
// while the whole screen is not on display; isVisible() would then be false.
QString ProcessingScreen::clipName() const {
    return name_->isHidden() ? QString() : name_->text();
}
QString ProcessingScreen::shownClipName() const {
    return name_->shownText();
}
QString ProcessingScreen::frameCaption() const {
    return frames_->text();
}
QString ProcessingScreen::elapsedText() const {
    return elapsed_->isHidden() ? QString() : elapsed_->text();
}
QString ProcessingScreen::etaText() const {
    return eta_->text();
}
