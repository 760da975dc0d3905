/*
 * Shows the engine's job queue as one row per job under a header with buttons. Clicks go to the
 * session model's queue object, and the list follows when the engine signals a change and
 * refresh() runs. refresh() matches jobs to rows by id, so a row is reused as long as its job
 * stays queued, and only rows whose item differs are filled again. What the header and a row show
 * is decided by QueuePresentation; the widgets here just take it over.
 */
#include "app/workspace/queue/QueueList.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/Spinner.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/QueuePresentation.h"
#include "app/workspace/model/SessionModel.h"

using ui::TextStyle;
namespace theme = ui::theme;

QueueRow::QueueRow(QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(10);
    icon_ = new QLabel(this);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    spinner_ = new ui::Spinner(16, this);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);

    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    name_ = ui::textLabel(this, {}, TextStyle::Callout);
    nameRow->addWidget(name_);
    range_ =
        new ws::Pill(theme::withOpacity(theme::orange(), 0.15),
                     theme::monospacedDigits(TextStyle::Caption2), theme::orange(), 5, 1, this);
    nameRow->addWidget(range_);
    nameRow->addStretch(1);
    col->addLayout(nameRow);
    bar_ = new QProgressBar(this);
    // QProgressBar counts in whole numbers, so progress is shown in thousandths.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(4);
    col->addWidget(bar_);
    status_ = ui::textLabel(this, {}, TextStyle::Caption2, true);
    status_->setWordWrap(true);
    col->addWidget(status_);
    row->addLayout(col, 1);

    trash_ = ws::button(this, {}, ws::ButtonStyle::Plain, ws::ButtonSize::Regular,
                        QStringLiteral("trash"), theme::red());
    trash_->setAccessibleName(tr("Remove"));
    trash_->setToolTip(tr("Remove"));
    row->addWidget(trash_, 0, Qt::AlignVCenter);
    // The id is read at the click, not when connecting, because the row gets its item only later
    // through setItem().
    connect(trash_, &QPushButton::clicked, this, [this] { emit removeClicked(item_.id); });
}

void QueueRow::setItem(const QueueItem &item) {
    item_ = item;
    const QueuePresentation::Row r = QueuePresentation::row(item);
    // An empty icon name stands for a running job: the spinner then takes the icon's place, so
    // just one of the two is visible.
    const bool running = r.icon.isEmpty();
    icon_->setVisible(!running);
    if (!running)
        ws::setSymbol(icon_, r.icon, ws::namedColor(r.iconColor), 16);
    else
        icon_->setProperty("symbol", QString());
    spinner_->setVisible(running);
    name_->setText(r.fileName);
    range_->setVisible(r.rangeBadge.has_value());
    range_->setText(r.rangeBadge.value_or(QString()));
    bar_->setVisible(r.progress.has_value());
    const double p = r.progress.value_or(0);
    // 0.4237 sets the bar to 424, and values outside 0 to 1 go to the nearer end. NaN and infinity
    // count as 0, because clamp() would let NaN through and lround() has no defined result for it.
    bar_->setValue(int(std::lround((std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0) * 1000)));
    status_->setText(r.statusLine);
    ws::setTextColour(status_, ws::namedColor(r.statusColor));
    trash_->setVisible(r.removable);
}

QString QueueRow::fileName() const {
    return name_->text();
}
QString QueueRow::rangeBadge() const {
    // isHidden() tells whether setItem() hid the pill, also while the list is not on screen;
    // isVisible() would be false then.
    return range_->isHidden() ? QString() : range_->text();
}
QString QueueRow::statusLine() const {
    return status_->text();
}
QString QueueRow::iconName() const {
    return icon_->isHidden() ? QString() : icon_->property("symbol").toString();
}
bool QueueRow::spinning() const {
    return !spinner_->isHidden();
}

void QueueRow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::withOpacity(theme::secondaryLabel(), 0.05));
    p.drawRoundedRect(QRectF(rect()), 6, 6);
}

QueueList::QueueList(SessionModel &model, QWidget *parent) : QWidget(parent), model_(model) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    title_ = ui::textLabel(this, {}, TextStyle::Headline);
    header->addWidget(title_);
    header->addStretch(1);
    cancelAll_ =
        ws::button(this, tr("Cancel All"), ws::ButtonStyle::Bordered, ws::ButtonSize::Small);
    start_ = ws::button(this, tr("Start Queue"), ws::ButtonStyle::Prominent, ws::ButtonSize::Small);
    clear_ = ws::button(this, tr("Clear"), ws::ButtonStyle::Plain, ws::ButtonSize::Small, {},
                        theme::secondaryLabel());
    clear_->setFont(theme::font(TextStyle::Callout));
    header->addWidget(cancelAll_);
    header->addWidget(start_);
    header->addWidget(clear_);
    col->addLayout(header);
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(12);
    col->addLayout(rowsLayout_);

    connect(start_, &QPushButton::clicked, this, [this] { model_.queue().startQueue(); });
    connect(cancelAll_, &QPushButton::clicked, this,
            [this] { model_.queue().cancelAllQueueItems(); });
    connect(clear_, &QPushButton::clicked, this, [this] { model_.queue().clearQueue(); });
    DenoiseEngine *e = &model_.engine();
    connect(e, &DenoiseEngine::queueChanged, this, [this] { refresh(); });
    connect(e, &DenoiseEngine::isQueueRunningChanged, this, [this] { refresh(); });
    // Fills the list with jobs queued before this widget was created, for which no signal comes
    // any more.
    refresh();
}

// Rebuilds the list in three steps: find or create a row for each job, drop the rows left over,
// then lay the rows out again if their order changed. Ids have to be unique within the queue,
// since rows_ holds one row per id.
void QueueList::refresh() {
    const QList<QueueItem> queue = model_.engine().queue();
    const QueuePresentation::Header h =
        QueuePresentation::header(queue, model_.engine().isQueueRunning());
    title_->setText(h.title);
    cancelAll_->setVisible(h.cancelAll);
    start_->setVisible(h.startQueue);
    clear_->setVisible(h.clear);

    QHash<QUuid, QueueRow *> kept;
    QList<QueueRow *> order;
    for (const QueueItem &item : queue) {
        // Taking the row out of rows_ means that after the loop just the rows without a job are
        // left there.
        QueueRow *row = rows_.take(item.id);
        if (!row) {
            row = new QueueRow(this);
            connect(row, &QueueRow::removeClicked, this,
                    [this](const QUuid &id) { model_.queue().removeQueueItem(id); });
        }
        // An unchanged job keeps its row untouched, so progress on one job does not set the labels
        // of all the others again.
        if (!row->item().sameAs(item)) row->setItem(item);
        kept.insert(item.id, row);
        order << row;
    }
    // Rows of removed jobs go; a row removing itself is deleted later.
    for (QueueRow *gone : std::as_const(rows_)) {
        // Hidden at once, because the deletion waits for the event loop. The row may be the one
        // whose click led here, and deleting it directly would destroy the sender while its signal
        // is still being handled.
        gone->hide();
        gone->deleteLater();
    }
    rows_ = kept;
    // Usually only the contents change, and the layout is then left alone. If jobs A, B, C become
    // C, A, the kept rows A and C are taken out and added again in the new order, while B leaves
    // the layout when it is deleted.
    if (order != order_) {
        // order_ still points to the dropped rows and their ids are read here, which works because
        // deleteLater() has not destroyed them yet.
        for (QueueRow *r : order_)
            if (kept.contains(r->item().id)) rowsLayout_->removeWidget(r);
        for (QueueRow *r : order) rowsLayout_->addWidget(r);
        order_ = order;
    }
    // A child created while its parent is already on screen stays hidden until it is shown.
    for (QueueRow *r : order_) r->show();
}

QString QueueList::title() const {
    return title_->text();
}
QList<QueueRow *> QueueList::rows() const {
    return order_;
}
