/*
 * Builds the preview's controls and keeps them in step with the session model and its engine.
 * Control flow is a loop: a click or slider move only calls the model's preview object, and the
 * signals of the model and the engine lead back to refresh(), which sets the widgets again from
 * the current state. refresh() ends with refreshImages(), which picks the pictures and the note,
 * and refreshScope(), which passes on the measurement. No preview state is kept in the pane
 * itself.
 */
#include "app/workspace/preview/PreviewPane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/Icons.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/Spinner.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/FittedImage.h"
#include "app/workspace/model/DisplayTexts.h"
#include "app/workspace/model/SessionModel.h"
#include "app/workspace/preview/PreviewImageArea.h"

QString PreviewPane::frameText(double previewFrameIndex, qint64 frameCount) {
    // The fraction is cut off, not rounded: 42.7 of 100 frames reads "42/99", the second number
    // being the last index, not the count. An infinite or NaN index counts as 0, since converting
    // it to an integer would be undefined.
    const double whole = std::isfinite(previewFrameIndex) ? std::trunc(previewFrameIndex) : 0.0;
    return QStringLiteral("%1/%2").arg(qint64(whole)).arg(frameCount - 1);
}

PreviewPane::PreviewPane(SessionModel *model, QWidget *parent) : QWidget(parent), model_(model) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->addWidget(ui::textLabel(this, tr("Preview"), ui::TextStyle::Subheadline, true));
    scopeToggle_ = new QToolButton(this);
    scopeToggle_->setAutoRaise(true);
    scopeToggle_->setToolTip(tr("Toggle video scope"));
    scopeToggle_->setIconSize(QSize(16, 16));
    scopeToggle_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    header->addWidget(scopeToggle_);
    modePicker_ = new ui::SegmentedControl(
        {ScopeModes::rawValue(ScopeMode::histogram), ScopeModes::rawValue(ScopeMode::waveform)},
        this);
    modePicker_->setFixedWidth(kModePickerWidth);
    modePicker_->setAccessibleName(tr("Scope mode"));
    header->addWidget(modePicker_);
    header->addStretch(1);
    loading_ = new QWidget(this);
    auto *loadingRow = new QHBoxLayout(loading_);
    loadingRow->setContentsMargins(0, 0, 0, 0);
    loadingRow->addWidget(new ui::Spinner(16, loading_));
    loadingText_ = ui::textLabel(loading_, tr("Generating..."), ui::TextStyle::Caption, true);
    loadingRow->addWidget(loadingText_);
    header->addWidget(loading_);
    generate_ = new QPushButton(
        ui::symbolIcon(QStringLiteral("eye"), ui::theme::primaryLabel(), 14), tr("Generate"), this);
    generate_->setFont(ui::theme::font(ui::TextStyle::Callout));
    header->addWidget(generate_);
    col->addLayout(header);

    frameRow_ = new QWidget(this);
    auto *frames = new QHBoxLayout(frameRow_);
    frames->setContentsMargins(0, 0, 0, 0);
    frames->setSpacing(8);
    frames->addWidget(ui::textLabel(frameRow_, tr("Frame"), ui::TextStyle::Caption, true));
    frameSlider_ = new QSlider(Qt::Horizontal, frameRow_);
    frameSlider_->setSingleStep(1);
    frames->addWidget(frameSlider_, 1);
    frameLabel_ = ui::textLabel(frameRow_, {}, ui::TextStyle::Caption, true);
    // Digits of equal width in a label of fixed width keep the slider from changing its length as
    // the number changes.
    frameLabel_->setFont(ui::theme::monospacedDigits(ui::TextStyle::Caption));
    frameLabel_->setFixedWidth(kFrameLabelWidth);
    frameLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    frames->addWidget(frameLabel_);
    col->addWidget(frameRow_);

    note_ = ui::textLabel(this, {}, ui::TextStyle::Caption, true);
    note_->setWordWrap(true);
    col->addWidget(note_);
    area_ = new PreviewImageArea(this);
    col->addWidget(area_);

    SessionModel *m = model_;
    connect(scopeToggle_, &QToolButton::clicked, m, [m] { m->preview().toggleScope(); });
    connect(modePicker_, &ui::SegmentedControl::activated, m, [m](int i) {
        // Segment 1 is the waveform, as in the list the control was built with; refresh() uses the
        // same mapping in the other direction.
        m->preview().setScopeMode(i == 1 ? ScopeMode::waveform : ScopeMode::histogram);
    });
    connect(generate_, &QPushButton::clicked, m, [m] { m->preview().requestPreview(); });
    connect(frameSlider_, &QSlider::valueChanged, m,
            [m](int v) { m->preview().setPreviewFrameIndex(double(v)); });

    connect(m, &SessionModel::fieldsChanged, this, &PreviewPane::refresh);
    DenoiseEngine *e = &m->engine();
    // A braced list holds values of one type, so a signal can join this loop only if its signature
    // equals that of the other three.
    for (auto sig :
         {&DenoiseEngine::previewImageChanged, &DenoiseEngine::originalPreviewImageChanged,
          &DenoiseEngine::maskOverlayImageChanged})
        connect(e, sig, this, &PreviewPane::refresh);
    connect(e, &DenoiseEngine::isPreviewLoadingChanged, this, &PreviewPane::refresh);
    connect(e, &DenoiseEngine::isPreviewWaitingChanged, this, &PreviewPane::refresh);
    connect(e, &DenoiseEngine::protectSubjectsChanged, this, &PreviewPane::refresh);
    // Signals report later changes only, so the state at construction has to be read once here.
    refresh();
}

// Can run at any time and as often as wanted: it reads everything anew and relies on nothing from
// the previous call.
void PreviewPane::refresh() {
    const bool scopeOn = model_->preview().scopeEnabled();
    scopeToggle_->setIcon(ui::symbolIcon(
        scopeOn ? QStringLiteral("waveform.circle.fill") : QStringLiteral("waveform.circle"),
        scopeOn ? ui::theme::accent() : ui::theme::secondaryLabel(), 16));
    scopeToggle_->setAccessibleName(scopeOn ? tr("Hide video scope") : tr("Show video scope"));
    modePicker_->setVisible(scopeOn);
    modePicker_->setCurrentIndex(model_->preview().scopeMode() == ScopeMode::waveform ? 1 : 0);

    const bool loading = model_->engine().isPreviewLoading();
    loading_->setVisible(loading);
    loadingText_->setText(model_->engine().isPreviewWaiting() ? DisplayTexts::waitingForCoreText()
                                                              : tr("Generating..."));
    // The button and the loading row take turns in the header, so no second request can be clicked
    // while one is loading.
    generate_->setVisible(!loading);
    generate_->setEnabled(model_->appActions().canGeneratePreview);

    const qint64 count = model_->frameCount();
    frameRow_->setVisible(count >= 2);
    {
        // setRange() and setValue() can emit valueChanged, which would write the slider's whole
        // number back into the model as if the user had moved it.
        const QSignalBlocker block(frameSlider_);
        // The range has to come before the value, which is clamped to it: going from 10 to 100
        // frames with index 50, the old range would cut the value to 9. 100 frames give 0 to 99;
        // with fewer than two the range is 0 to 1 and the row is hidden. Counts too large for an
        // int are capped.
        frameSlider_->setRange(0,
                               int(std::clamp<qint64>(std::max<qint64>(count - 1, 1), 1, INT_MAX)));
        frameSlider_->setValue(int(model_->preview().previewFrameIndex()));
    }
    frameLabel_->setText(frameText(model_->preview().previewFrameIndex(), count));
    refreshImages();
    refreshScope();
}

QString PreviewPane::sourceNote(qint64 frame) {
    return tr("Frame %1 as shot, not denoised: Generate shows it denoised.").arg(frame);
}

QString PreviewPane::staleNote(qint64 shown, qint64 chosen) {
    // The first arg() fills %1, the second both places of %2: 12 and 40 give "This is frame 12,
    // not the chosen frame 40: Generate renders frame 40."
    return tr("This is frame %1, not the chosen frame %2: Generate renders frame %2.")
        .arg(shown)
        .arg(chosen);
}

// Three cases follow from which pictures exist. With both, the area compares them; with one of
// them, it shows that one alone; with none, it is hidden.
void PreviewPane::refreshImages() {
    const DenoiseEngine &e = model_->engine();
    const QImage displayed = toQImage(model_->preview().displayedImage());
    const QImage original = toQImage(e.originalPreviewImage());
    // Before anything is rendered the frame as shot stands alone, also while
    // the first render is on its way.
    const bool sourceOnly = displayed.isNull() && !original.isNull();
    const QImage shown = sourceOnly ? original : displayed;
    area_->setVisible(!shown.isNull());
    // Without a rendered picture the original is already in shown. Passing it a second time would
    // make the area compare the frame with itself.
    area_->setImages(shown, displayed.isNull() ? QImage() : original);
    // The mask is laid only over a rendered picture and only while subjects are protected; a null
    // image takes the overlay away.
    area_->setMask(e.protectSubjects() && !sourceOnly ? toQImage(e.maskOverlayImage()) : QImage());

    const qint64 shownFrame = model_->preview().previewFrame().value_or(0);
    const bool stale = !shown.isNull() && model_->preview().previewIsStale();
    QPalette pal = note_->palette();
    ui::theme::setTextColour(pal, stale ? ui::theme::orange() : ui::theme::secondaryLabel());
    note_->setPalette(pal);
    // Being stale outranks being the frame as shot: when both hold, the note names the two frame
    // numbers. When neither holds, the old text may stay, as the label is hidden below. The chosen
    // index is truncated as in frameText(), so note and frame label show the same number.
    if (stale)
        note_->setText(
            staleNote(shownFrame, qint64(std::trunc(model_->preview().previewFrameIndex()))));
    else if (sourceOnly)
        note_->setText(sourceNote(shownFrame));
    note_->setVisible(stale || sourceOnly);
}

void PreviewPane::refreshScope() {
    // The data is passed on even with the scope switched off; the area decides from the last
    // argument and the data whether to show it.
    area_->setScope(model_->preview().scopeData(), model_->preview().scopeMode(),
                    model_->preview().scopeEnabled());
}

QString PreviewPane::loadingText() const {
    return loadingText_->text();
}
