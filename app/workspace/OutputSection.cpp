#include "app/workspace/OutputSection.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/SegmentedControl.h"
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

    connect(&model_, &SessionModel::fieldsChanged, this, [this] { refresh(); });
    refresh();
}

void OutputSection::refresh() {
    const std::optional<QString> &chosen = model_.outputPath();
    if (chosen) {
        name_->setText(QFileInfo(*chosen).fileName());
        name_->setColor(theme::primaryLabel());
    } else {
        name_->setText(model_.defaultOutputName());
        name_->setColor(theme::secondaryLabel());
    }
    const int kind = model_.inputPath() ? model_.inputKind() : InputKind::unrecognised;
    dngRow_->setVisible(kind == InputKind::cinemaDng);
    r3dRow_->setVisible(kind == InputKind::r3d);
    dng_->setCurrentIndex(indexOf(kDngCodes, model_.dngOutputFormat()));
    r3d_->setCurrentIndex(indexOf(kR3dCodes, model_.dngOutputFormat()));
}

QString OutputSection::shownName() const { return name_->text(); }
bool OutputSection::nameIsDefault() const { return !model_.outputPath(); }
ui::SegmentedControl *OutputSection::dngPicker() const { return dngRow_->isHidden() ? nullptr : dng_; }
ui::SegmentedControl *OutputSection::r3dPicker() const { return r3dRow_->isHidden() ? nullptr : r3d_; }

void OutputSection::openPicker() {
    if (pickerOpen_) return;
    pickerOpen_ = true;
    QPointer<OutputSection> self(this);
    dialogs_.chooseSaveFile(this, tr("Save Denoised Output"), model_.resolveOutputPath(),
                            [self](const QString &path) {
                                if (!self) return;
                                self->pickerOpen_ = false;
                                self->model_.handleOutputPick(path.isEmpty() ? std::nullopt
                                                                             : std::optional(path));
                            });
}
