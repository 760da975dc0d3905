/*
 * Builds the denoising controls and ties them to the session model and its engine in both
 * directions. A user's move goes through a signal to a model setter; changes come back through the
 * model's and the engine's signals, each of which runs refresh(). That function rereads everything
 * and sets the sliders and check boxes with their signals blocked, which stops the loop from
 * feeding itself. Sliders work in whole steps, so values are converted on the way in and on the
 * way out, and the texts show the stored value, not the step.
 */
#include "app/workspace/sidebar/DenoiseControls.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/Icons.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/DenoisePreset.h"
#include "app/workspace/model/DisplayTexts.h"
#include "app/workspace/model/SessionModel.h"

using ui::TextStyle;
namespace theme = ui::theme;

namespace {

QLabel *captionLine(QWidget *parent, const QString &text) {
    return ui::textLabel(parent, text, TextStyle::Caption2, true);
}

// Title, flexible space, value; the help text on the title.
QHBoxLayout *headerRow(QWidget *parent, const QString &title, const QString &help, QLabel **value) {
    // The value label is handed back through the pointer, which must not be null, because
    // refresh() rewrites it later. Its digits share one width, so the text does not jitter while a
    // slider is dragged.
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    QLabel *t = ui::textLabel(parent, title, TextStyle::Subheadline);
    t->setToolTip(help);
    row->addWidget(t);
    row->addStretch(1);
    *value = ui::textLabel(parent, {}, TextStyle::Subheadline, true);
    (*value)->setFont(theme::monospacedDigits(TextStyle::Subheadline));
    row->addWidget(*value);
    return row;
}

// The row has no parent yet; it gets its owner when the caller adds it to a block. The labels
// belong to the given widget from the start.
QHBoxLayout *endCaptions(QWidget *parent, const QString &left, const QString &right) {
    auto *row = new QHBoxLayout;
    row->addWidget(captionLine(parent, left));
    row->addStretch(1);
    row->addWidget(captionLine(parent, right));
    return row;
}

QSlider *slider(QWidget *parent, int steps, const QString &name) {
    auto *s = new QSlider(Qt::Horizontal, parent);
    s->setRange(0, steps);
    s->setSingleStep(1);
    // Qt's default page step of 10 would cross the whole window slider, which has 6 steps, in one
    // click or key press.
    s->setPageStep(1);
    s->setAccessibleName(name);
    return s;
}

QCheckBox *toggle(QWidget *parent, const QString &symbol, const QColor &tint, const QString &title,
                  TextStyle style, const QString &help) {
    auto *c = new QCheckBox(title, parent);
    c->setIcon(ui::symbolIcon(symbol, tint, 14));
    c->setFont(theme::font(style));
    c->setToolTip(help);
    return c;
}

QVBoxLayout *block(int spacing) {
    auto *b = new QVBoxLayout;
    b->setSpacing(spacing);
    b->setContentsMargins(0, 0, 0, 0);
    return b;
}

}  // namespace

DenoiseControls::DenoiseControls(SessionModel &model, QWidget *parent)
    : QWidget(parent), model_(model) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(14);

    // Preset.
    QVBoxLayout *presetBlock = block(6);
    presetBlock->addWidget(ui::textLabel(this, tr("Preset"), TextStyle::Subheadline));
    QStringList names;
    // Segment order is the order of allCases, so a segment's index can be used directly as an
    // index into that array, here and in refresh().
    for (DenoisePreset p : Presets::allCases) names << Presets::rawValue(p);
    preset_ = new ui::SegmentedControl(names, this);
    preset_->setAccessibleName(tr("Preset"));
    presetBlock->addWidget(preset_);
    presetCaption_ = captionLine(this, {});
    presetCaption_->setWordWrap(true);
    presetBlock->addWidget(presetCaption_);
    col->addLayout(presetBlock);

    // Temporal strength.
    QVBoxLayout *strengthBlock = block(4);
    strengthBlock->addLayout(headerRow(
        this, tr("Temporal Strength"),
        tr("Controls how aggressively the temporal filter reduces noise across frames. Higher "
           "values remove more noise but may soften fine detail."),
        &strengthValue_));
    strength_ = slider(this, 15, tr("Temporal Strength"));
    // The steps are tenths, so 5 to 20 stands for 0.5 to 2.0. Raising the minimum also moves the
    // slider's value from 0 to 5; this happens before valueChanged is connected, so the model's
    // strength is not overwritten.
    strength_->setMinimum(5);
    strength_->setMaximum(20);
    strengthBlock->addWidget(strength_);
    strengthBlock->addLayout(endCaptions(this, tr("More grain"), tr("Smoother")));
    col->addLayout(strengthBlock);

    // Window size.
    QVBoxLayout *windowBlock = block(4);
    windowBlock->addLayout(headerRow(
        this, tr("Window Size"),
        tr("Number of neighboring frames used for temporal denoising. Larger windows give "
           "stronger noise reduction but take longer to process."),
        &windowValue_));
    // Steps 0 to 6 stand for the odd windows 3, 5, 7 and so on up to 15.
    window_ = slider(this, 6, tr("Window Size"));
    windowBlock->addWidget(window_);
    windowBlock->addLayout(endCaptions(this, tr("Faster"), tr("Stronger denoise")));
    windowNote_ = captionLine(this, {});
    windowNote_->setWordWrap(true);
    {
        // The palette is changed as a copy and has to be set again to take effect on the label.
        QPalette pal = windowNote_->palette();
        theme::setTextColour(pal, theme::orange());
        windowNote_->setPalette(pal);
    }
    windowBlock->addWidget(windowNote_);
    col->addLayout(windowBlock);

    // Spatial strength.
    QVBoxLayout *spatialBlock = block(4);
    spatialBlock->addLayout(headerRow(
        this, tr("Spatial Strength"),
        tr("Single-frame wavelet denoising applied before temporal filtering. Useful for static "
           "shots or as extra noise reduction. Set to 0 to disable."),
        &spatialValue_));
    // Steps 0 to 10 stand for 0.0 to 1.0 in tenths, with 0 as off.
    spatial_ = slider(this, 10, tr("Spatial Strength"));
    spatialBlock->addWidget(spatial_);
    spatialBlock->addLayout(endCaptions(this, tr("Off"), tr("Wavelet denoise")));
    col->addLayout(spatialBlock);

    // Subject protection.
    protect_ = toggle(this, QStringLiteral("person.fill"), ws::blue(), tr("Protect Subjects"),
                      TextStyle::Subheadline,
                      tr("Boost denoising on detected people for cleaner skin and hair"));
    col->addWidget(protect_);
    auto *invertRow = new QHBoxLayout;
    // The indent places the check box under Protect Subjects, which also decides whether it is
    // shown.
    invertRow->setContentsMargins(16, 0, 0, 0);
    invert_ = toggle(this, QStringLiteral("rectangle.2.swap"), theme::secondaryLabel(),
                     tr("Invert Mask"), TextStyle::Subheadline,
                     tr("Invert: boost denoising on background instead of subjects"));
    invertRow->addWidget(invert_);
    col->addLayout(invertRow);

    // Hot pixels.
    QVBoxLayout *hotBlock = block(6);
    auto *hotTitle = new QHBoxLayout;
    hotTitle->addWidget(ui::textLabel(this, tr("Hot Pixel Correction"), TextStyle::Subheadline));
    hotTitle->addStretch(1);
    hotBlock->addLayout(hotTitle);
    hotPixel_ = toggle(this, QStringLiteral("sparkle"), ws::purple(), tr("Auto-detect hot pixels"),
                       TextStyle::Callout, {});
    hotBlock->addWidget(hotPixel_);
    hotPixelCaption_ = captionLine(this, {});
    hotPixelCaption_->setWordWrap(true);
    hotBlock->addWidget(hotPixelCaption_);
    col->addLayout(hotBlock);

    // Only user moves reach the model; refresh() sets the controls with
    // their signals blocked.
    connect(preset_, &ui::SegmentedControl::activated, this, [this](int i) {
        // Guards the array access against an index that matches no preset, such as -1 for no
        // selection.
        if (i >= 0 && i < int(Presets::allCases.size()))
            model_.setSelectedPreset(Presets::allCases[i]);
    });
    // strengthAt(), windowAt() and spatialAt() turn a step into the model's value. They have to
    // stay the inverse of the roundings in refresh(), or the handle would jump after a move.
    connect(strength_, &QSlider::valueChanged, this,
            [this](int v) { model_.setStrength(strengthAt(v)); });
    connect(window_, &QSlider::valueChanged, this,
            [this](int v) { model_.setWindowSize(windowAt(v)); });
    connect(spatial_, &QSlider::valueChanged, this,
            [this](int v) { model_.setSpatialStrength(spatialAt(v)); });
    connect(protect_, &QCheckBox::toggled, this,
            [this](bool on) { model_.setProtectSubjects(on); });
    connect(invert_, &QCheckBox::toggled, this, [this](bool on) { model_.setInvertMask(on); });
    connect(hotPixel_, &QCheckBox::toggled, this, [this](bool on) { model_.setAutoDarkFrame(on); });

    connect(&model_, &SessionModel::fieldsChanged, this, [this] { refresh(); });
    // These settings live in the engine, so their changes are followed there. Motion and the ML
    // flag are included because the window read-out depends on them.
    DenoiseEngine *engine = &model_.engine();
    connect(engine, &DenoiseEngine::protectSubjectsChanged, this, [this] { refresh(); });
    connect(engine, &DenoiseEngine::invertMaskChanged, this, [this] { refresh(); });
    connect(engine, &DenoiseEngine::autoDarkFrameChanged, this, [this] { refresh(); });
    connect(engine, &DenoiseEngine::motionAvgChanged, this, [this] { refresh(); });
    connect(engine, &DenoiseEngine::useMLChanged, this, [this] { refresh(); });
    // Fills the controls from the model for the first time; all widgets must exist by now.
    refresh();
}

// Safe to repeat, since it only reads the model and the engine and writes to the widgets. The
// preset control is set outside the signal blockers, so this relies on setCurrentIndex() not
// emitting activated.
void DenoiseControls::refresh() {
    const DenoisePreset p = model_.selectedPreset();
    for (int i = 0; i < int(Presets::allCases.size()); ++i)
        if (Presets::allCases[i] == p) preset_->setCurrentIndex(i);
    presetCaption_->setText(Presets::caption(p));

    const float strength = model_.strength();
    const double window = model_.windowSize();
    const float spatial = model_.spatialStrength();
    {
        // Without the blockers setValue() would emit valueChanged and write the rounded or limited
        // step back over the stored value. The braces end the blocking before the texts are set.
        const QSignalBlocker b1(strength_), b2(window_), b3(spatial_);
        // Rounding, not truncating, keeps a float product just under a whole number on its proper
        // step. A strength outside 0.5 to 2.0 puts the handle at the nearest end, while the text
        // still shows the real number.
        strength_->setValue(int(std::lround(strength * 10.0f)));
        // A window of 7 gives (7 - 3) / 2 = 2. A window of 1 gives -1, which the slider limits to
        // 0.
        window_->setValue(int(std::lround((window - 3.0) / 2.0)));
        spatial_->setValue(int(std::lround(spatial * 10.0f)));
    }
    strengthValue_->setText(QString::asprintf("%.1f", double(strength)));
    strength_->setAccessibleDescription(strengthValue_->text());
    // A window below the slider's range (a one- or two-frame clip) is shown
    // as stored.
    const DenoiseEngine &e = model_.engine();
    // A run uses what the clip's motion (or the ML denoiser) allows; the
    // setting is kept for the clips that allow more.
    const qint64 used = model_.inputPath() ? e.windowUsed(window) : qint64(window);
    // With no clip loaded, both arguments are the same number, so there is no difference between
    // the chosen and the used window to report.
    windowValue_->setText(DisplayTexts::windowSizeText(qint64(window), used));
    const QString note = DisplayTexts::windowUsedNote(qint64(window), used, e.useML());
    windowNote_->setText(note);
    // An empty note is hidden so that its line takes no room in the block.
    windowNote_->setVisible(!note.isEmpty());
    window_->setAccessibleDescription(windowValue_->text());
    spatialValue_->setText(DisplayTexts::spatialStrengthText(spatial));
    spatial_->setAccessibleDescription(spatialValue_->text());

    {
        // setChecked() emits toggled on a change, so the check boxes need the same blocking as the
        // sliders.
        const QSignalBlocker b1(protect_), b2(invert_), b3(hotPixel_);
        protect_->setChecked(e.protectSubjects());
        invert_->setChecked(e.invertMask());
        hotPixel_->setChecked(e.autoDarkFrame());
    }
    // Hidden, not reset: the engine keeps its invert flag.
    invert_->setVisible(e.protectSubjects());
    hotPixelCaption_->setText(
        e.autoDarkFrame() ? tr("Automatically detects and removes hot pixels from your footage")
                          : tr("Enable to detect and remove hot pixels from your footage"));
}

QString DenoiseControls::presetCaption() const {
    return presetCaption_->text();
}
QString DenoiseControls::strengthText() const {
    return strengthValue_->text();
}
QString DenoiseControls::windowText() const {
    return windowValue_->text();
}
// Goes by the label's own hidden flag, so the note can be read even when the sidebar is not on
// display.
QString DenoiseControls::windowNote() const {
    return windowNote_->isHidden() ? QString() : windowNote_->text();
}
QString DenoiseControls::spatialText() const {
    return spatialValue_->text();
}
QString DenoiseControls::hotPixelCaption() const {
    return hotPixelCaption_->text();
}
