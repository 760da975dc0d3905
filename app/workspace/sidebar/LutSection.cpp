/*
 * Ties the LUT controls to the session's preview in a loop: a control writes to model_->preview(),
 * and refresh() reads the state back when the model emits fieldsChanged. The section keeps no copy
 * of the table or its settings; its only state of its own is picking_, set while the file chooser
 * is open. refresh() also switches between the empty label and the title with its controls, and it
 * blocks signals while setting them so that reading the model never writes to it.
 */
#include "app/workspace/sidebar/LutSection.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Switch.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/model/DisplayTexts.h"
#include "app/workspace/model/SessionModel.h"

namespace {
// The slider moves in steps of 5%.
constexpr int kSteps = 20;
}  // namespace

// Both spellings of the extension are listed because name patterns may be matched
// case-sensitively.
QStringList LutSection::lutFilters() {
    return {QObject::tr("Cube LUT files (*.cube *.CUBE)"), QObject::tr("All files (*)")};
}

LutSection::LutSection(SessionModel *model, ui::Dialogs *dialogs, QWidget *parent)
    : QWidget(parent), model_(model), dialogs_(dialogs) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    auto *top = new QHBoxLayout;
    empty_ = ui::textLabel(this, tr("No LUT loaded"), ui::TextStyle::Callout, true);
    top->addWidget(empty_);
    titleBox_ = new QWidget(this);
    auto *names = new QVBoxLayout(titleBox_);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(2);
    title_ = new ui::ElidedLabel({}, titleBox_);
    title_->setElideMode(Qt::ElideMiddle);
    title_->setFont(ui::theme::font(ui::TextStyle::Callout));
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    names->addWidget(title_);
    kind_ = ui::textLabel(titleBox_, {}, ui::TextStyle::Caption2, true);
    names->addWidget(kind_);
    top->addWidget(titleBox_, 1);
    top->addStretch(0);
    load_ = new QPushButton(tr("Load\u2026"), this);
    load_->setFont(ui::theme::font(ui::TextStyle::Caption));
    load_->setAccessibleName(tr("Load LUT file"));
    top->addWidget(load_);
    col->addLayout(top);

    controls_ = new QWidget(this);
    auto *rows = new QVBoxLayout(controls_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    enable_ = new ui::Switch(tr("Enable"), controls_);
    enable_->setFont(ui::theme::font(ui::TextStyle::Caption));
    rows->addWidget(enable_);
    auto *level = new QHBoxLayout;
    level->addWidget(ui::textLabel(controls_, tr("Intensity"), ui::TextStyle::Subheadline));
    level->addStretch(1);
    intensity_ = ui::textLabel(controls_, {}, ui::TextStyle::Subheadline, true);
    intensity_->setFont(ui::theme::monospacedDigits(ui::TextStyle::Subheadline));
    level->addWidget(intensity_);
    rows->addLayout(level);
    slider_ = new QSlider(Qt::Horizontal, controls_);
    slider_->setRange(0, kSteps);
    slider_->setAccessibleName(tr("LUT intensity"));
    rows->addWidget(slider_);
    remove_ = new QPushButton(tr("Remove LUT"), controls_);
    remove_->setFlat(true);
    remove_->setCursor(Qt::PointingHandCursor);
    remove_->setFont(ui::theme::font(ui::TextStyle::Caption));
    remove_->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; text-align: left; padding: 0; }")
            .arg(ui::theme::red().name()));
    auto *removeRow = new QHBoxLayout;
    removeRow->addWidget(remove_);
    removeRow->addStretch(1);
    rows->addLayout(removeRow);
    col->addWidget(controls_);

    // The handlers that only write to the model capture this pointer and use the model as their
    // context, so Qt drops the connections when the model is destroyed.
    SessionModel *m = model_;
    connect(load_, &QPushButton::clicked, this, [this] {
        // A second click while the chooser is open is ignored. The callback clears the flag on a
        // cancel too, otherwise Load would stay dead afterwards.
        if (picking_) return;
        picking_ = true;
        // The answer may come after this section has been destroyed, so the callback holds a
        // guarded pointer and checks it before touching a member.
        QPointer<LutSection> self(this);
        dialogs_->chooseFile(this, tr("Load LUT"), lutFilters(), [self](const QString &path) {
            if (!self) return;
            self->picking_ = false;
            // A cancelled panel changes nothing.
            if (!path.isEmpty()) self->model_->preview().loadLUT(path);
        });
    });
    connect(enable_, &QCheckBox::toggled, m, [m](bool on) { m->preview().setLutEnabled(on); });
    // Position 13 of 20 writes a blend of 0.65.
    connect(slider_, &QSlider::valueChanged, m,
            [m](int v) { m->preview().setLutBlend(float(v) / float(kSteps)); });
    connect(remove_, &QPushButton::clicked, m, [m] { m->preview().removeLUT(); });
    connect(m, &SessionModel::fieldsChanged, this, &LutSection::refresh);
    refresh();
}

void LutSection::refresh() {
    const auto &lut = model_->preview().loadedLUT();
    empty_->setVisible(!lut);
    titleBox_->setVisible(lut.has_value());
    controls_->setVisible(lut.has_value());
    // Without a table the labels and controls keep their last values, unseen, until the next table
    // overwrites them.
    if (!lut) return;
    title_->setText(QString::fromStdString(lut->title));
    kind_->setText(DisplayTexts::lutDescription(lut->type == CubeLUT::LUTType::threeD, lut->size));
    {
        // Unblocked, setValue would send the rounded position back to the model: a blend of 0.52
        // lands on step 10 and would be rewritten as 0.5.
        const QSignalBlocker b1(enable_), b2(slider_);
        enable_->setChecked(model_->preview().lutEnabled());
        const float blend = model_->preview().lutBlend();
        // A blend that is not finite cannot be rounded to a position, so it shows as full
        // intensity. Others are clamped first and go to the nearest step: 0.33 * 20 = 6.6 gives 7.
        slider_->setValue(std::isfinite(blend)
                              ? int(std::lround(std::clamp(blend, 0.0f, 1.0f) * kSteps))
                              : kSteps);
    }
    // The text is made from the model's blend, not from the slider's rounded step, so the two can
    // differ slightly.
    const QString percent = DisplayTexts::lutIntensityText(model_->preview().lutBlend());
    intensity_->setText(percent);
    // Drops the text's last character, the percent sign, since the description spells the word
    // out: "65%" becomes "65 percent".
    slider_->setAccessibleDescription(tr("%1 percent").arg(percent.chopped(1)));
}
