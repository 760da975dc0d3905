/*
 * Shows where the next run writes and lets the user change the file, the format and the editor
 * library. The model holds the path and format, and the detector holds the library list and its
 * selection; user actions write to those, and their change signals bring the widgets up to date
 * through refresh and refreshLibraries. The library box therefore stays hidden until a detector is
 * set and reports at least one library. The model and the dialogs are held by reference and must
 * outlive this widget.
 */
#include "app/workspace/OutputSection.h"

#include <QComboBox>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

#include "app/engine/FCPLibraryDetector.h"
#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Icons.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/Switch.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/InputKind.h"
#include "app/workspace/model/SessionModel.h"

using ui::TextStyle;
namespace theme = ui::theme;

namespace {
// Segment captions and the codes they store.
constexpr std::array<int, 2> kDngCodes{0, 1};
// Position is the segment index and value is the stored code, so the second segment here stores 4.
// Both pickers write the same model field, which makes the order of each array matter as much as
// its contents.
constexpr std::array<int, 2> kR3dCodes{0, 4};

int indexOf(const std::array<int, 2> &codes, int code) {
    for (int i = 0; i < 2; ++i)
        if (codes[i] == code) return i;
    return -1;  // a code kept from another kind of input selects nothing
}
}  // namespace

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

    // Builds one captioned format row, hands the row widget back through holder so that it can be
    // shown or hidden as a whole, and returns the control inside it. The click handler captures
    // codes by value, so it does not depend on the argument's lifetime.
    auto picker = [this, col](const QStringList &segments, const std::array<int, 2> &codes,
                              QWidget **holder) {
        *holder = new QWidget(this);
        auto *l = new QVBoxLayout(*holder);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(4);
        l->addWidget(ui::textLabel(*holder, tr("Output Format"), TextStyle::Caption, true));
        auto *seg = new ui::SegmentedControl(segments, *holder);
        seg->setFont(theme::font(TextStyle::Caption));
        seg->setAccessibleName(tr("Output Format"));
        l->addWidget(seg);
        connect(seg, &ui::SegmentedControl::activated, this,
                [this, codes](int i) { model_.setDngOutputFormat(codes[std::size_t(i)]); });
        col->addWidget(*holder);
        return seg;
    };
    dng_ = picker({tr("CinemaDNG"), tr("ProRes RAW")}, kDngCodes, &dngRow_);
    r3d_ = picker({tr("ProRes 4444 XQ"), tr("EXR Sequence")}, kR3dCodes, &r3dRow_);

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
    libBox_->hide();
    // The switch only tells the detector. The rows under it change when the detector reports back
    // through its changed signal.
    connect(libSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        if (detector_) detector_->setEnabled(on);
    });
    // The activated signal reports user choices only, unlike currentIndexChanged, so refilling the
    // list never selects a library by itself.
    connect(libPicker_, &QComboBox::activated, this, [this](int i) {
        if (!detector_) return;
        const QList<FCPLibrary> found = detector_->detectedLibraries();
        // The list is fetched afresh and may be shorter than when the box was filled, hence the
        // range check.
        if (i >= 0 && i < found.size()) detector_->setSelectedLibrary(found[i]);
    });

    connect(&model_, &SessionModel::fieldsChanged, this, [this] { refresh(); });
    // Needs both pickers, their rows and the name label to exist, so it comes last.
    refresh();
}

void OutputSection::setLibraryDetector(FCPLibraryDetector *detector) {
    // Cuts every connection from the old detector to this widget, so a replaced detector can no
    // longer trigger refreshes. Passing null is allowed: it detaches the detector and hides the
    // library box.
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

// Rebuilds the library box from the detector's current state. An empty list hides the box and
// returns early, and that also covers a null detector, so the code after the return can use
// detector_ freely.
void OutputSection::refreshLibraries() {
    const QList<FCPLibrary> found = detector_ ? detector_->detectedLibraries() : QList<FCPLibrary>{};
    libBox_->setVisible(!found.isEmpty());
    if (found.isEmpty()) return;
    const bool on = detector_->enabled();
    const std::optional<FCPLibrary> selected = detector_->selectedLibrary();
    {
        // Setting the switch from code would emit toggled and send the value straight back to the
        // detector as if the user had clicked.
        const QSignalBlocker block(libSwitch_);
        libSwitch_->setChecked(on);
    }
    // A single library that is also selected needs no choice and is shown by name. Two libraries,
    // or one that is not selected, bring up the picker instead, and with the switch off neither
    // appears.
    const bool justOne = found.size() == 1 && selected.has_value();
    libName_->setText(selected ? selected->name : QString());
    libName_->setVisible(on && justOne);
    libPickerRow_->setVisible(on && !justOne);
    {
        const QSignalBlocker block(libPicker_);
        libPicker_->clear();
        for (const FCPLibrary &l : found) libPicker_->addItem(l.name);
        // With no selection, or one that is not in the list, the index is -1 and the picker shows
        // no entry.
        libPicker_->setCurrentIndex(selected ? int(found.indexOf(*selected)) : -1);
    }
    libNote_->setVisible(on);
}

// Copies the model's state into the name line and the format rows. The primary colour marks a file
// the user chose and the secondary colour a default name, which may change as other settings do.
void OutputSection::refresh() {
    const std::optional<QString> &chosen = model_.outputPath();
    if (chosen) {
        name_->setText(QFileInfo(*chosen).fileName());
        name_->setColor(theme::primaryLabel());
    } else {
        name_->setText(model_.defaultOutputName());
        name_->setColor(theme::secondaryLabel());
    }
    // Without an input path the model's kind is ignored, so a format row does not appear before
    // there is an input.
    const int kind = model_.inputPath() ? model_.inputKind() : InputKind::unrecognised;
    dngRow_->setVisible(kind == InputKind::cinemaDng);
    r3dRow_->setVisible(kind == InputKind::r3d);
    // Both pickers are set even when their rows are hidden. Code 4 gives -1 on the first and
    // segment 1 on the second, while code 0 selects the first segment on both.
    dng_->setCurrentIndex(indexOf(kDngCodes, model_.dngOutputFormat()));
    r3d_->setCurrentIndex(indexOf(kR3dCodes, model_.dngOutputFormat()));
}

QString OutputSection::shownName() const { return name_->text(); }
bool OutputSection::nameIsDefault() const { return !model_.outputPath(); }
// isHidden reflects the row's own setting, whereas isVisible would also be false while the window
// has not been shown yet.
ui::SegmentedControl *OutputSection::dngPicker() const { return dngRow_->isHidden() ? nullptr : dng_; }
ui::SegmentedControl *OutputSection::r3dPicker() const { return r3dRow_->isHidden() ? nullptr : r3d_; }

void OutputSection::openPicker() {
    // One dialog at a time: the flag is set before the dialog opens and cleared in its callback,
    // so further clicks in between do nothing.
    if (pickerOpen_) return;
    pickerOpen_ = true;
    // The answer may arrive after this widget is destroyed. The guarded pointer is then null, and
    // the callback returns without touching any member.
    QPointer<OutputSection> self(this);
    dialogs_.chooseSaveFile(this, tr("Save Denoised Output"), model_.resolveOutputPath(),
                            [self](const QString &path) {
                                if (!self) return;
                                self->pickerOpen_ = false;
                                // An empty path reaches the model as no value, which keeps it
                                // distinct from a real file name.
                                self->model_.handleOutputPick(path.isEmpty() ? std::nullopt
                                                                             : std::optional(path));
                            });
}
