/*
 * Draws three small read-outs from values handed in by setters. Motion and ghosting work alike: a
 * number goes to AnalysisReadout, which returns a level, and that one level supplies both the
 * wording and the colour, so they cannot disagree. The camera box instead receives optional texts
 * and shows just the parts that are present. Each constructor ends by calling its own setter, so a
 * widget has a defined state before the first analysis arrives.
 */
#include "app/workspace/sidebar/AnalysisReadouts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/ElidedLabel.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

using ui::TextStyle;
namespace theme = ui::theme;

MotionRow::MotionRow(QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(4);
    dot_ = new ws::Dot(8, theme::green(), this);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    level_ = ui::textLabel(this, {}, TextStyle::Subheadline, false, true);
    row->addWidget(level_, 0, Qt::AlignVCenter);
    value_ = ui::textLabel(this, {}, TextStyle::Caption, true);
    row->addWidget(value_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    reanalyze_ = ws::button(this, tr("Re-analyze"), ws::ButtonStyle::Plain, ws::ButtonSize::Small,
                            QStringLiteral("arrow.clockwise"), theme::secondaryLabel());
    reanalyze_->setFont(theme::font(TextStyle::Caption));
    connect(reanalyze_, &QPushButton::clicked, this, &MotionRow::reanalyzeClicked);
    row->addWidget(reanalyze_, 0, Qt::AlignVCenter);
    setMotion(0);
}

// The dot and the word share the level's colour; the value beside them is formatted from the raw
// average, not from the level.
void MotionRow::setMotion(float motionAvg) {
    const AnalysisReadout::Level level = AnalysisReadout::motionLevel(motionAvg);
    const QColor c = ws::namedColor(level.color);
    dot_->setColour(c);
    level_->setText(tr("Motion: ") + level.word);
    ws::setTextColour(level_, c);
    value_->setText(AnalysisReadout::motionValueText(motionAvg));
}

QString MotionRow::levelText() const {
    return level_->text();
}
QString MotionRow::valueText() const {
    return value_->text();
}
IsoBox::IsoBox(QWidget *parent) : ws::FilledBox(theme::withOpacity(ws::blue(), 0.06), 8, parent) {
    // The camera's name on a line of its own: beside the ISO, the
    // suggestion and Apply, the sidebar left it a few letters.
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(6);
    auto *top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(
        ws::symbolLabel(this, QStringLiteral("camera.fill"), theme::secondaryLabel(), 12), 0,
        Qt::AlignVCenter);
    name_ = new ui::ElidedLabel({}, this);
    name_->setFont(theme::font(TextStyle::Subheadline));
    top->addWidget(name_, 1, Qt::AlignVCenter);
    rows->addLayout(top);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    rows->addLayout(row);
    iso_ = new ws::Pill(theme::withOpacity(theme::secondaryLabel(), 0.12),
                        theme::font(TextStyle::Caption), theme::secondaryLabel(), 6, 2, this);
    row->addWidget(iso_, 0, Qt::AlignVCenter);
    suggestion_ = ui::textLabel(this, {}, TextStyle::Caption, true);
    row->addWidget(suggestion_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // The suggested level is what the matched profile expects at this ISO;
    // runs let the core measure the noise itself, so Apply has nothing of the
    // session's to change.
    apply_ = ws::button(this, tr("Apply"), ws::ButtonStyle::Bordered, ws::ButtonSize::Small);
    apply_->setMinimumHeight(18);
    row->addWidget(apply_, 0, Qt::AlignVCenter);
    setBox(std::nullopt);
}

// Without a box the whole widget hides and the function returns early, leaving the child labels
// with their former texts. With one, the ISO chip and the suggestion come and go independently.
void IsoBox::setBox(const std::optional<AnalysisReadout::CameraBox> &box) {
    setVisible(box.has_value());
    if (!box) return;
    // Empty without a name; it still takes the row's free space.
    name_->setText(box->name);
    iso_->setVisible(box->isoChip.has_value());
    iso_->setText(box->isoChip.value_or(QString()));
    suggestion_->setVisible(box->suggestion.has_value());
    suggestion_->setText(box->suggestion.value_or(QString()));
    // Apply belongs to the suggestion and is hidden along with it, even when the camera's name and
    // ISO are known.
    apply_->setVisible(box->suggestion.has_value());
}

QString IsoBox::cameraName() const {
    return name_->text();
}
// Tests the chip's own hidden flag, so a missing ISO is told apart from an empty text. The flag
// does not follow the box: after setBox(std::nullopt) the chip keeps the state it had.
std::optional<QString> IsoBox::isoText() const {
    if (iso_->isHidden()) return std::nullopt;
    return iso_->text();
}
std::optional<QString> IsoBox::suggestionText() const {
    if (suggestion_->isHidden()) return std::nullopt;
    return suggestion_->text();
}

// The base class gets an invalid colour as a placeholder; setScore(0) at the end supplies the real
// fill, and needs both labels to exist by then.
GhostingBadge::GhostingBadge(QWidget *parent) : ws::FilledBox(QColor(), 8, parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(6);
    symbol_ = new QLabel(this);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    text_ = ui::textLabel(this, {}, TextStyle::Callout);
    text_->setWordWrap(true);
    row->addWidget(text_, 1, Qt::AlignVCenter);
    setScore(0);
}

// The colour is stored first because the fill, the symbol and the text are all painted from it;
// the fill uses it at 8 percent opacity so the text in the same colour stays readable.
void GhostingBadge::setScore(double score) {
    const AnalysisReadout::Level level = AnalysisReadout::ghostingLevel(score);
    colour_ = ws::namedColor(level.color);
    setFill(theme::withOpacity(colour_, 0.08));
    ws::setSymbol(symbol_, level.symbol, colour_, 14);
    text_->setText(level.word);
    ws::setTextColour(text_, colour_);
}

QString GhostingBadge::text() const {
    return text_->text();
}
// Read from the label's dynamic property "symbol" and not from a member; if that property is not
// set, the result is an empty string.
QString GhostingBadge::symbolName() const {
    return symbol_->property("symbol").toString();
}
