/*
 * Stacks the analysis read-outs and the collapsible sections in one scrolling column, with the
 * action buttons fixed below it. All visibility is decided in refresh(), which reads the engine's
 * state and the three headers afresh each time; the signals carry no data into it, they only say
 * that something changed. Clicking a header flips its checked state, and the toggled signal leads
 * to the same refresh(). The child widgets are created once and only hidden, so a collapsed
 * section keeps its state.
 */
#include "app/workspace/sidebar/SettingsSidebar.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/ui/Icons.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/AnalysisReadout.h"
#include "app/workspace/model/SessionModel.h"
#include "app/workspace/sidebar/ActionButtons.h"
#include "app/workspace/sidebar/AnalysisReadouts.h"
#include "app/workspace/sidebar/DenoiseControls.h"
#include "app/workspace/sidebar/OutputSection.h"

using ui::TextStyle;
namespace theme = ui::theme;

SectionHeader::SectionHeader(const QString &title, const QString &symbol, QWidget *parent)
    : QAbstractButton(parent), symbol_(symbol) {
    setText(title);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(theme::font(TextStyle::Subheadline, true));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::toggled, this, [this] { update(); });
}

// The height of 20 is binding because the vertical policy is Fixed; the width of 200 is only a
// starting wish, as the header expands.
QSize SectionHeader::sizeHint() const {
    return {200, 20};
}

void SectionHeader::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal dpr = devicePixelRatioF();
    const QColor primary =
        isEnabled() ? theme::primaryLabel() : theme::withOpacity(theme::primaryLabel(), 0.45);
    // Half the 14-pixel symbol lies above the middle: at a height of 20, mid is 10 and the symbol
    // covers y 3 to 17.
    const int mid = height() / 2;
    p.drawPixmap(QPoint(0, mid - 7), ui::symbol(symbol_, primary, 14, dpr));
    p.setPen(primary);
    p.setFont(font());
    // Leaves 20 pixels on the left for the symbol and 20 on the right for the chevron.
    p.drawText(QRect(20, 0, width() - 40, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    // The chevron turns a quarter clockwise to point down while open.
    const QPixmap chevron =
        ui::symbol(QStringLiteral("chevron.right"), theme::secondaryLabel(), 10, dpr);
    // Moves the origin to the chevron's centre so that it turns in place. At a width of 200 the
    // centre is x = 193 and the 10-pixel image spans 188 to 198. The shift and rotation stay on
    // the painter, so anything drawn in widget coordinates has to come before this.
    p.translate(width() - 7, mid);
    p.rotate(chevronAngle());
    p.drawPixmap(QPointF(-5, -5), chevron);
}

SettingsSidebar::SettingsSidebar(SessionModel &model, ui::Dialogs &dialogs, QWidget *parent)
    : QWidget(parent), model_(model) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);
    // With every section open the settings are taller than the window: they
    // scroll, and the action buttons stay in reach below them.
    auto *scroll = new QScrollArea(this);
    // Lets the content follow the viewport's width; with the horizontal scroll bar off, wider
    // content would be cut off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ws::slimScrollBar(scroll->verticalScrollBar());
    auto *content = new QWidget(scroll);
    auto *col = new QVBoxLayout(content);
    // The column's right padding holds the slim scroll bar.
    col->setContentsMargins(0, 0, kRightPadding - 6, 0);
    col->setSpacing(12);

    motion_ = new MotionRow(content);
    col->addWidget(motion_);
    iso_ = new IsoBox(content);
    col->addWidget(iso_);

    denoiseHeader_ =
        new SectionHeader(tr("Denoise Settings"), QStringLiteral("slider.horizontal.3"), content);
    // Opened before the toggled signals are connected further down, so refresh() cannot run while
    // later members are still unset. The LUT header is never checked here and starts closed.
    denoiseHeader_->setChecked(true);
    col->addWidget(denoiseHeader_);
    controls_ = new DenoiseControls(model_, content);
    col->addWidget(controls_);
    ghosting_ = new GhostingBadge(content);
    col->addWidget(ghosting_);

    outputHeader_ = new SectionHeader(tr("Output"), QStringLiteral("folder"), content);
    outputHeader_->setChecked(true);
    col->addWidget(outputHeader_);
    output_ = new OutputSection(model_, dialogs, content);
    col->addWidget(output_);

    lutHeader_ = new SectionHeader(tr("LUT Preview"), QStringLiteral("camera.filters"), content);
    col->addWidget(lutHeader_);
    lutHolder_ = new QWidget(content);
    lut_ = new QVBoxLayout(lutHolder_);
    lut_->setContentsMargins(0, 4, 0, 0);
    lut_->setSpacing(8);
    col->addWidget(lutHolder_);
    col->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    actions_ = new ActionButtons(model_, this);
    // The buttons lie outside the scroll area, so they apply the full 16 pixels themselves, where
    // the column uses 10.
    actions_->setContentsMargins(0, 0, kRightPadding, 0);
    outer->addWidget(actions_);

    connect(motion_, &MotionRow::reanalyzeClicked, this, [this] { model_.reanalyze(); });
    for (SectionHeader *h : {denoiseHeader_, outputHeader_, lutHeader_})
        connect(h, &QAbstractButton::toggled, this, [this] { refresh(); });
    connect(&model_, &SessionModel::fieldsChanged, this, [this] { refresh(); });
    DenoiseEngine *e = &model_.engine();
    // A braced list needs elements of one type, which works here because these two signals share a
    // signature.
    for (auto sig : {&DenoiseEngine::cameraModelChanged, &DenoiseEngine::matchedProfileChanged})
        connect(e, sig, this, [this] { refresh(); });
    connect(e, &DenoiseEngine::stateChanged, this, [this] { refresh(); });
    connect(e, &DenoiseEngine::motionAvgChanged, this, [this] { refresh(); });
    connect(e, &DenoiseEngine::detectedISOChanged, this, [this] { refresh(); });
    connect(e, &DenoiseEngine::suggestedSigmaChanged, this, [this] { refresh(); });
    // Sets the first visibility; until now nothing has been hidden to match the closed LUT header
    // or the engine's state.
    refresh();
}

void SettingsSidebar::refresh() {
    const DenoiseEngine &e = model_.engine();
    const EngineState::Kind k = e.state().kind;
    // What the analysis found is shown once it has ended, and again after a
    // failed or cancelled run; a run in progress or done hides it.
    const bool findings = k == EngineState::Kind::Ready || k == EngineState::Kind::Failed ||
                          k == EngineState::Kind::Cancelled;
    motion_->setVisible(findings);
    motion_->setMotion(e.motionAvg());
    // Passing no value tells the box that there is nothing to show, so old camera data does not
    // stay up during a run.
    iso_->setBox(findings ? AnalysisReadout::cameraBox(e.cameraModel(), e.detectedISO(),
                                                       e.matchedProfile(), e.suggestedSigma())
                          : std::nullopt);
    // The badge also needs an input, because its score is about a loaded clip. It sits under the
    // denoise controls but does not follow their header: collapsing that section leaves it
    // visible.
    ghosting_->setVisible(findings && model_.inputPath().has_value());
    ghosting_->setScore(model_.ghostingRisk());
    controls_->setVisible(denoiseHeader_->isOpen());
    output_->setVisible(outputHeader_->isOpen());
    lutHolder_->setVisible(lutHeader_->isOpen());
}
