/*
 * Shows where the next run writes and passes the user's choices on to the model's output() and to
 * the library detector. Two refresh paths keep it current: refresh() redraws the name and format
 * choice from the model and engine signals, and refreshLibraries() redraws the library box from
 * the detector. A detector change runs both, as the default name depends on the library. The
 * detector is optional and arrives later through setLibraryDetector, so the library handlers check
 * for null. formatCodes_ runs parallel to the format picker's segments and turns a segment index
 * into an output code.
 */
#include "app/workspace/sidebar/OutputSection.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "app/engine/FCPLibraryDetector.h"
#include "app/engine/FormatCatalogue.h"
#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Icons.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/Switch.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/SessionModel.h"

using ui::TextStyle;
namespace theme = ui::theme;

OutputSection::OutputSection(SessionModel &model, ui::Dialogs &dialogs, QWidget *parent)
    : QWidget(parent), model_(model), dialogs_(dialogs) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);
    col->addWidget(ui::textLabel(this, tr("Output"), TextStyle::Subheadline, true));

    auto *box = new ws::FilledBox(theme::withOpacity(theme::secondaryLabel(), 0.08), 8, this);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    name_ = new ui::ElidedLabel({}, box);
    name_->setElideMode(Qt::ElideMiddle);
    name_->setFont(theme::font(TextStyle::Callout));
    row->addWidget(name_, 1);
    change_ = ws::button(box, tr("Change..."), ws::ButtonStyle::Plain, ws::ButtonSize::Regular, {},
                         theme::accent());
    change_->setFont(theme::font(TextStyle::Callout));
    connect(change_, &QPushButton::clicked, this, &OutputSection::openPicker);
    row->addWidget(change_);
    col->addWidget(box);

    formatRow_ = new QWidget(this);
    auto *l = new QVBoxLayout(formatRow_);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    l->addWidget(ui::textLabel(formatRow_, tr("Output Format"), TextStyle::Caption, true));
    format_ = new ui::SegmentedControl({}, formatRow_);
    format_->setFont(theme::font(TextStyle::Caption));
    format_->setAccessibleName(tr("Output Format"));
    l->addWidget(format_);
    // The index is checked against formatCodes_, which refresh() rebuilds together with the
    // labels, so segment i and code i belong to the same offer.
    connect(format_, &ui::SegmentedControl::activated, this, [this](int i) {
        if (i >= 0 && std::size_t(i) < formatCodes_.size())
            model_.output().setOutputFormat(formatCodes_[std::size_t(i)]);
    });
    col->addWidget(formatRow_);

    libBox_ = new ws::FilledBox(theme::withOpacity(ws::purple(), 0.06), 8, this);
    auto *lib = new QVBoxLayout(libBox_);
    lib->setContentsMargins(8, 8, 8, 8);
    lib->setSpacing(6);
    libSwitch_ = new ui::Switch(tr("Save to FCP Library"), libBox_);
    libSwitch_->setIcon(ui::symbolIcon(QStringLiteral("film.stack"), ws::purple(), 12));
    libSwitch_->setIconSize(QSize(12, 12));
    libSwitch_->setFont(theme::font(TextStyle::Callout));
    lib->addWidget(libSwitch_);
    libName_ = new QLabel(libBox_);
    libName_->setFont(theme::font(TextStyle::Caption, true));
    libName_->setStyleSheet(QStringLiteral("color: %1;").arg(ws::purple().name()));
    lib->addWidget(libName_);
    libPickerRow_ = new QWidget(libBox_);
    auto *pickRow = new QHBoxLayout(libPickerRow_);
    pickRow->setContentsMargins(0, 0, 0, 0);
    pickRow->setSpacing(6);
    pickRow->addWidget(ui::textLabel(libPickerRow_, tr("Library"), TextStyle::Caption));
    libPicker_ = new QComboBox(libPickerRow_);
    libPicker_->setFont(theme::font(TextStyle::Caption));
    libPicker_->setAccessibleName(tr("Library"));
    pickRow->addWidget(libPicker_, 1);
    lib->addWidget(libPickerRow_);
    // No import into the editor exists here: the note says only where the
    // output goes.
    libNote_ =
        ui::textLabel(libBox_, tr("Output saves next to the library."), TextStyle::Caption2, true);
    libNote_->setWordWrap(true);
    lib->addWidget(libNote_);
    col->addWidget(libBox_);
    // Stays hidden until a detector reports libraries; the refresh() at the end of this
    // constructor does not touch this box.
    libBox_->hide();
    // detector_ is read when the switch is toggled, not when this is connected, so the handler
    // keeps working after the detector is replaced or removed.
    connect(libSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        if (detector_) detector_->setEnabled(on);
    });
    // The activated signal comes only from a user's choice, not from refilling the list. The
    // libraries are fetched again here, and the range check covers a list that has become shorter
    // since the picker was filled.
    connect(libPicker_, &QComboBox::activated, this, [this](int i) {
        if (!detector_) return;
        const QList<FCPLibrary> found = detector_->detectedLibraries();
        if (i >= 0 && i < found.size()) detector_->setSelectedLibrary(found[i]);
    });

    connect(&model_, &SessionModel::fieldsChanged, this, [this] { refresh(); });
    // A finished run (this tab's or another's) takes the name it wrote.
    connect(&model_.engine(), &DenoiseEngine::stateChanged, this, [this] { refresh(); });
    connect(&model_.engine(), &DenoiseEngine::queueChanged, this, [this] { refresh(); });
    refresh();
}

// Takes null to remove the detector. The pointer is not owned, so a detector must stay alive while
// it is set here. The old one is disconnected first, or its changes would go on redrawing this
// section; both refreshes then bring the box and the default name in line with the new one.
void OutputSection::setLibraryDetector(FCPLibraryDetector *detector) {
    if (detector_) disconnect(detector_, nullptr, this, nullptr);
    detector_ = detector;
    if (detector_)
        connect(detector_, &FCPLibraryDetector::changed, this, [this] {
            refreshLibraries();
            refresh();  // the default name follows the library
        });
    refreshLibraries();
    refresh();
}

void OutputSection::refreshLibraries() {
    const QList<FCPLibrary> found =
        detector_ ? detector_->detectedLibraries() : QList<FCPLibrary>{};
    libBox_->setVisible(!found.isEmpty());
    // Past this point detector_ cannot be null, since a non-empty list can only have come from it.
    if (found.isEmpty()) return;
    const bool on = detector_->enabled();
    const std::optional<FCPLibrary> selected = detector_->selectedLibrary();
    {
        // Blocked so that showing the detector's state does not call setEnabled on it again.
        const QSignalBlocker block(libSwitch_);
        libSwitch_->setChecked(on);
    }
    // A sole library that is also selected is shown as a plain name. One library with none
    // selected, or two and more, needs the picker. With the switch off, neither appears.
    const bool justOne = found.size() == 1 && selected.has_value();
    libName_->setText(selected ? selected->name : QString());
    libName_->setVisible(on && justOne);
    libPickerRow_->setVisible(on && !justOne);
    {
        // Clearing and refilling moves the current index several times; listeners are spared these
        // passing values.
        const QSignalBlocker block(libPicker_);
        libPicker_->clear();
        for (const FCPLibrary &l : found) libPicker_->addItem(l.name);
        // Adding the first item to an empty combo box selects it, so "none" has to be set
        // explicitly as -1. indexOf also gives -1 for a selected library that is no longer in the
        // list, which leaves the picker blank.
        libPicker_->setCurrentIndex(selected ? int(found.indexOf(*selected)) : -1);
    }
    libNote_->setVisible(on);
}

void OutputSection::refresh() {
    const std::optional<QString> &chosen = model_.output().outputPath();
    // The name a run started now writes, numbered when the default is taken.
    name_->setText(model_.output().outputNameToWrite());
    name_->setColor(chosen ? theme::primaryLabel() : theme::secondaryLabel());
    // Without an input the kind falls back to unrecognised, so the offers do not depend on what
    // inputKind() holds at that time.
    const int kind = model_.inputPath() ? model_.inputKind() : FormatCatalogue::kUnrecognised;
    const std::vector<FormatCatalogue::OutputOffer> offers = FormatCatalogue::windowOffers(kind);
    QStringList labels;
    // Labels and codes are filled in one loop to keep their indices equal; changing the order of
    // one alone would make a click choose the wrong format.
    formatCodes_.clear();
    for (const FormatCatalogue::OutputOffer &o : offers) {
        labels << o.label;
        formatCodes_.push_back(o.code);
    }
    // This runs on every model and engine signal connected above, so the segments are replaced
    // only when the labels really differ.
    if (format_->segments() != labels) format_->setSegments(labels);
    // A single offer leaves nothing to choose, so the row is hidden although its segment is still
    // set.
    formatRow_->setVisible(offers.size() > 1);
    // A code kept from another format's choice selects nothing.
    const auto held =
        std::find(formatCodes_.begin(), formatCodes_.end(), model_.output().outputFormat());
    // The iterator distance is the segment index: a code found third in formatCodes_ selects
    // segment 2.
    format_->setCurrentIndex(held == formatCodes_.end() ? -1 : int(held - formatCodes_.begin()));
}

QString OutputSection::shownName() const {
    return name_->text();
}
bool OutputSection::nameIsDefault() const {
    return !model_.output().outputPath();
}
ui::SegmentedControl *OutputSection::formatPicker() const {
    // Tests the row's own flag, so the picker is still returned while the whole section is
    // collapsed.
    return formatRow_->isHidden() ? nullptr : format_;
}

// Opens at most one save dialog at a time, starting from the path the model resolves now. The flag
// is cleared in the callback for a pick and a cancel alike, and the guarded pointer covers a
// section destroyed while the dialog was open.
void OutputSection::openPicker() {
    if (pickerOpen_) return;
    pickerOpen_ = true;
    QPointer<OutputSection> self(this);
    dialogs_.chooseSaveFile(this, tr("Save Denoised Output"), model_.output().resolveOutputPath(),
                            [self](const QString &path) {
                                if (!self) return;
                                self->pickerOpen_ = false;
                                // A cancel arrives as an empty path and is still reported to the
                                // model, as nullopt, so the model decides what it means.
                                self->model_.output().handleOutputPick(
                                    path.isEmpty() ? std::nullopt : std::optional(path));
                            });
}
