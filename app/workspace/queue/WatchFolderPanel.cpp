/*
 * Shows which folder the session's engine is watching and lets one button start or stop that. The
 * engine holds the state: a click only asks the session's queue to choose or stop a folder, the
 * engine's change signals then lead to refresh, and refresh redraws everything from the engine.
 * The constructor must build all widgets before its own refresh call, since refresh writes to each
 * of them.
 */
#include "app/workspace/queue/WatchFolderPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/QueuePresentation.h"
#include "app/workspace/model/SessionModel.h"

using ui::TextStyle;
namespace theme = ui::theme;

WatchFolderPanel::WatchFolderPanel(SessionModel &model, ui::Dialogs &dialogs, QWidget *parent)
    : QWidget(parent), model_(model), dialogs_(dialogs) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(ws::symbolLabel(this, QStringLiteral("folder.badge.gearshape"),
                                      theme::secondaryLabel(), 14));
    header->addWidget(ui::textLabel(this, tr("Watch Folder"), TextStyle::Subheadline, false, true));
    header->addStretch(1);
    button_ = ws::button(this, {}, ws::ButtonStyle::Bordered, ws::ButtonSize::Small);
    header->addWidget(button_);
    col->addLayout(header);

    folderRow_ = new ws::FilledBox(theme::withOpacity(theme::green(), 0.06), 6, this);
    auto *row = new QHBoxLayout(folderRow_);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(6);
    row->addWidget(new ws::Dot(6, theme::green(), folderRow_), 0, Qt::AlignVCenter);
    folder_ = new ui::ElidedLabel({}, folderRow_);
    folder_->setElideMode(Qt::ElideMiddle);
    folder_->setFont(theme::font(TextStyle::Caption));
    row->addWidget(folder_, 1);
    col->addWidget(folderRow_);
    // Two labels share the role of the note: this one sits under a chosen folder, while idleNote_
    // wraps and stands alone when there is none.
    watchNote_ = ui::textLabel(this, {}, TextStyle::Caption2, true);
    col->addWidget(watchNote_);
    idleNote_ = ui::textLabel(this, {}, TextStyle::Caption, true);
    idleNote_->setWordWrap(true);
    col->addWidget(idleNote_);

    connect(button_, &QPushButton::clicked, this, &WatchFolderPanel::clicked);
    DenoiseEngine *e = &model_.engine();
    connect(e, &DenoiseEngine::isWatchingChanged, this, [this] { refresh(); });
    connect(e, &DenoiseEngine::watchFolderURLChanged, this, [this] { refresh(); });
    refresh();
}

// Safe to repeat, as it keeps no state of its own: the button text, folder name and note come from
// one QueuePresentation result, so they can't disagree. Only the note that is shown gets new text;
// the hidden one keeps its old text, which note() never reads.
void WatchFolderPanel::refresh() {
    const DenoiseEngine &e = model_.engine();
    const QueuePresentation::WatchPanel w =
        QueuePresentation::watchPanel(e.watchFolderURL().toLocalFile(), e.isWatching());
    button_->setText(w.button);
    folderRow_->setVisible(w.folderName.has_value());
    folder_->setText(w.folderName.value_or(QString()));
    folder_->setToolTip(e.watchFolderURL().toLocalFile());
    watchNote_->setVisible(w.folderName.has_value());
    idleNote_->setVisible(!w.folderName.has_value());
    (w.folderName ? watchNote_ : idleNote_)->setText(w.note);
}

void WatchFolderPanel::clicked() {
    if (model_.engine().isWatching()) {
        model_.queue().stopWatchFolder();
        return;
    }
    // The chooser answers through a callback, so a second click could arrive before the answer;
    // the flag keeps one chooser open at a time.
    if (pickerOpen_) return;
    pickerOpen_ = true;
    // The panel may be destroyed while the chooser is open. The guarded pointer turns null then,
    // and the callback returns without touching it.
    QPointer<WatchFolderPanel> self(this);
    dialogs_.chooseFolder(this, tr("Choose a Folder to Watch"), [self](const QString &folder) {
        if (!self) return;
        self->pickerOpen_ = false;
        // A dismissed chooser changes nothing.
        self->model_.queue().chooseWatchFolder(folder.isEmpty() ? std::nullopt
                                                                : std::optional(folder));
    });
}

// isHidden tells the panel's own choice even when a parent is not on screen, where isVisible would
// be false.
QString WatchFolderPanel::folderName() const {
    return folderRow_->isHidden() ? QString() : folder_->text();
}
QString WatchFolderPanel::note() const {
    return watchNote_->isHidden() ? idleNote_->text() : watchNote_->text();
}
