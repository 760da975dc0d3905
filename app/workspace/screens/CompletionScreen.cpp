/*
 * Presents the result of a finished run and offers what to do next. The caller pushes in the path
 * and notice, while bind lets the session push in statistics and the check mark. Path and
 * statistics arrive separately, and either one rebuilds the row of pills from the stored values.
 * The buttons act on the path held at the time of the click, and revealing goes out as a signal
 * that bind connects to the desktop. One animated value, owned by the screen, drives the check
 * mark's size and opacity.
 */
#include "app/workspace/screens/CompletionScreen.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/engine/DesktopFeedback.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Icons.h"
#include "app/ui/Motion.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/DisplayTexts.h"
#include "app/workspace/model/SessionModel.h"

using ui::TextStyle;
namespace theme = ui::theme;

namespace {

// The check mark, drawn at a scale about its centre and faded in with it.
class CheckMark : public QWidget {
  public:
    // The mark has no state but the shared scale; each step of the animation asks for a repaint.
    CheckMark(ui::AnimatedValue *scale, QWidget *parent) : QWidget(parent), scale_(scale) {
        setFixedSize(64, 64);
        connect(scale_, &ui::AnimatedValue::valueChanged, this, [this] { update(); });
    }

  protected:
    void paintEvent(QPaintEvent *) override {
        const double s = scale_->value();
        // The resting scale is 0.00001, just above zero; at or below it there is nothing to draw.
        if (s <= 0.00001) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // A spring can carry the scale past 1. The size may follow it, but opacity must stay
        // within 0 to 1.
        p.setOpacity(std::clamp(s, 0.0, 1.0));
        // With the origin moved to the centre, scaling leaves the centre in place, and drawing the
        // 56-point symbol from -28 centres it. The 64-point widget leaves 4 points on each side,
        // room for a scale of about 1.14 before the edges are cut.
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(s, s);
        const QPixmap pm = ui::symbol(QStringLiteral("checkmark.circle.fill"), theme::green(), 56,
                                      devicePixelRatioF());
        p.drawPixmap(QPointF(-28, -28), pm);
    }

  private:
    ui::AnimatedValue *scale_;
};

}  // namespace

// The scale is created in the initializer list because CheckMark connects to it in its
// constructor. It starts at the resting value, so the mark is not drawn until
// setCheckmarkShown(true).
CompletionScreen::CompletionScreen(QWidget *parent)
    : QWidget(parent), scale_(new ui::AnimatedValue(0.00001, this)) {
    auto *col = new QVBoxLayout(this);
    col->setSpacing(24);
    col->addStretch(1);

    auto *banner = new QVBoxLayout;
    banner->setSpacing(12);
    checkHolder_ = new CheckMark(scale_, this);
    banner->addWidget(checkHolder_, 0, Qt::AlignHCenter);
    QFont title2 = theme::font(TextStyle::Title3, true);
    title2.setPixelSize(17);
    auto *title = ui::textLabel(this, tr("Done!"), TextStyle::Title3, false, true);
    title->setFont(title2);
    banner->addWidget(title, 0, Qt::AlignHCenter);
    name_ = new ui::ElidedLabel({}, this);
    name_->setElideMode(Qt::ElideMiddle);
    name_->setAlignment(Qt::AlignCenter);
    name_->setFont(theme::font(TextStyle::Callout));
    name_->setColor(theme::secondaryLabel());
    name_->setMaximumWidth(520);
    banner->addWidget(name_, 0, Qt::AlignHCenter);
    notice_ = ui::textLabel(this, {}, TextStyle::Callout);
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignCenter);
    // A wrapped label centred in a box layout is given the height of its
    // unwrapped hint and cuts its lines: it takes a width of its own and the
    // height its text needs there (setNotice).
    notice_->setFixedWidth(520);
    notice_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(theme::orange().name()));
    notice_->hide();
    banner->addWidget(notice_, 0, Qt::AlignHCenter);
    pillRow_ = new QWidget(this);
    auto *pills = new QHBoxLayout(pillRow_);
    pills->setContentsMargins(0, 0, 0, 0);
    pills->setSpacing(8);
    banner->addWidget(pillRow_, 0, Qt::AlignHCenter);
    col->addLayout(banner);

    auto *buttons = new QWidget(this);
    buttons->setFixedWidth(360);
    auto *rows = new QVBoxLayout(buttons);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    auto *one = new QHBoxLayout;
    one->setSpacing(12);
    reveal_ = ws::button(buttons, tr("Show in File Manager"), ws::ButtonStyle::Prominent,
                         ws::ButtonSize::Large, QStringLiteral("folder"));
    another_ = ws::button(buttons, tr("Denoise Another"), ws::ButtonStyle::Bordered,
                          ws::ButtonSize::Large);
    one->addWidget(reveal_, 1);
    one->addWidget(another_, 1);
    rows->addLayout(one);
    auto *two = new QHBoxLayout;
    copy_ = ws::button(buttons, tr("Copy Path"), ws::ButtonStyle::Bordered, ws::ButtonSize::Large,
                       QStringLiteral("doc.on.doc"));
    two->addWidget(copy_, 1);
    rows->addLayout(two);
    // The buttons of a row share its width.
    for (QPushButton *b : {reveal_, another_, copy_})
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    col->addWidget(buttons, 0, Qt::AlignHCenter);
    col->addStretch(1);

    connect(another_, &QPushButton::clicked, this, &CompletionScreen::denoiseAnotherClicked);
    // Both lambdas read path_ when clicked, so a later setOutput needs no new connection.
    connect(reveal_, &QPushButton::clicked, this, [this] { emit revealClicked(path_); });
    connect(copy_, &QPushButton::clicked, this, [this] { copyPath(path_); });
}

void CompletionScreen::setOutput(const QString &path) {
    path_ = path;
    name_->setText(QFileInfo(path).fileName());
    name_->setToolTip(path);
    refreshPills();
}

// Adds the full stop itself, so text is passed without one, and notice() returns it with the stop.
// The text must be set before the height is worked out, because heightForWidth measures the
// current text at the fixed width of 520. An empty text gives height 0 and hides the label.
void CompletionScreen::setNotice(const QString &text) {
    notice_->setText(text.isEmpty() ? QString() : text + QStringLiteral("."));
    notice_->setFixedHeight(text.isEmpty() ? 0 : notice_->heightForWidth(notice_->width()));
    notice_->setVisible(!text.isEmpty());
}

QString CompletionScreen::notice() const {
    return notice_->text();
}
bool CompletionScreen::noticeShown() const {
    return !notice_->isHidden();
}

// Without statistics the old numbers stay in the fields, but hasStats_ keeps refreshPills from
// showing them.
void CompletionScreen::setStats(const std::optional<ProcessingStats> &stats) {
    hasStats_ = stats.has_value();
    if (stats) {
        frames_ = stats->frames;
        fps_ = stats->fps;
        elapsed_ = stats->elapsed;
    }
    refreshPills();
}

// Builds the pills anew in a fixed order: size, frames, speed, time. The size needs only a path
// and is left out when it can't be found; the other three need statistics. With a size, 240 frames
// and 12.34 fps, the row has four pills, the second "240 frames" and the third "12.3 fps".
void CompletionScreen::refreshPills() {
    QStringList texts;
    // The size is looked up each time the view is drawn: the file manager's
    // figure for the file, or for a sequence's folder entry.
    if (!path_.isEmpty())
        if (auto size = DisplayTexts::fileSizeText(path_)) texts << *size;
    if (hasStats_) {
        texts << tr("%1 frames").arg(frames_) << QString::asprintf("%.1f fps", fps_)
              << DisplayTexts::elapsedPill(elapsed_);
    }
    // Deleting a pill also takes it out of the layout and its parent. The list must be cleared
    // straight after, or pills() would read deleted widgets.
    qDeleteAll(pillWidgets_);
    pillWidgets_.clear();
    for (const QString &t : texts) {
        auto *pill = new ws::Pill(theme::withOpacity(theme::secondaryLabel(), 0.1),
                                  theme::monospacedDigits(TextStyle::Caption),
                                  theme::secondaryLabel(), 8, 3, pillRow_);
        pill->setText(t);
        pillRow_->layout()->addWidget(pill);
        pillWidgets_ << pill;
    }
}

QStringList CompletionScreen::pills() const {
    QStringList out;
    // The cast holds because refreshPills puts nothing but ws::Pill objects in this list.
    for (QWidget *w : pillWidgets_) out << static_cast<ws::Pill *>(w)->text();
    return out;
}

// bind calls this at every change of the session's fields, so an unchanged value returns early and
// leaves a running spring alone. Turning on animates towards 1; turning off jumps back to the
// resting scale, ready to grow again.
void CompletionScreen::setCheckmarkShown(bool shown) {
    if (shown == checkShown_) return;
    checkShown_ = shown;
    if (shown)
        scale_->setTarget(1.0, ui::Curve::spring(0.5, 0.6));
    else
        scale_->reset(0.00001);
}

bool CompletionScreen::checkmarkShown() const {
    return checkShown_;
}
double CompletionScreen::checkmarkScale() const {
    return scale_->value();
}

void CompletionScreen::copyPath(const QString &path) {
    QClipboard *cb = QGuiApplication::clipboard();
    cb->clear();
    cb->setText(path);
}

// Meant to be called once per screen, since each call adds another set of connections. The model
// is watched for changes and also read at once, so the screen is right before the first signal.
// The lambdas keep the plain feedback pointer, so that object must outlive these connections.
// Without feedback, a click on the reveal button still emits revealClicked, but nothing here acts
// on it.
void CompletionScreen::bind(SessionModel &model, DesktopFeedback *feedback) {
    auto update = [this, &model] {
        setStats(model.lastProcessingStats());
        setCheckmarkShown(model.showCheckmark());
    };
    connect(&model, &SessionModel::fieldsChanged, this, update);
    update();
    if (feedback) {
        connect(this, &CompletionScreen::revealClicked, this,
                [this, feedback](const QString &path) {
                    // Only a reveal asked for by a click reports failure; the automatic one below
                    // ignores the result.
                    if (!feedback->reveal(path)) emit revealFailed(path);
                });
        // The automatic reveal of a finished run (a preference).
        connect(&model, &SessionModel::revealRequested, this,
                [feedback](const QString &path) { feedback->reveal(path); });
    }
}

QString CompletionScreen::outputName() const {
    return name_->text();
}
