/*
 * Keeps a list of session tabs and shows one of them under a strip of titles. Each entry in tabs_
 * pairs a session's data with its port, which holds the model, and its view, which sits in the
 * stack. selected_ holds the chosen tab's id, and callbacks find their tab by id because the list
 * may change before they run. Changes to the list, the selection or a label end in rebuildStrip(),
 * which makes the titles anew. The constructor adds a first tab, and setUp() then selects it and
 * offers sessions left in the snapshot store.
 */
#include "app/shell/TabContainer.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/engine/QueueRunner.h"
#include "app/shell/ModelSession.h"
#include "app/ui/Dialogs.h"
#include "app/ui/Icons.h"
#include "app/ui/Theme.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/model/SnapshotStore.h"

namespace {

// The same id names the session's snapshot in the store, so it must differ from those of earlier
// runs too.
QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// A session without a format colour gets the grey of secondary text. Components are held to 0..1,
// so 1.2 counts as 1.
QColor dotColor(const std::optional<RgbColor> &c) {
    if (!c) return ui::theme::secondaryLabel();
    return QColor::fromRgbF(float(std::clamp(c->red, 0.0, 1.0)),
                            float(std::clamp(c->green, 0.0, 1.0)),
                            float(std::clamp(c->blue, 0.0, 1.0)));
}

QPixmap dot(const QColor &color) {
    QPixmap pm(8, 8);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, 8, 8));
    return pm;
}

}  // namespace

TabContainer::TabContainer(Deps deps, QWidget *parent) : QWidget(parent), deps_(std::move(deps)) {
    // A dialogs object of its own is made only when none is handed in; dialogs_ points to
    // whichever is used.
    if (!deps_.dialogs) ownDialogs_ = std::make_unique<ui::Dialogs>();
    dialogs_ = deps_.dialogs ? deps_.dialogs : ownDialogs_.get();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The tabs scroll sideways once they are wider than the window; the new
    // tab button stays at the strip's end, outside the scrolling part.
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("tabStrip"));
    bar->setAutoFillBackground(true);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 4, 8, 4);
    barRow->setSpacing(2);
    stripScroll_ = new QScrollArea(bar);
    stripScroll_->setFrameShape(QFrame::NoFrame);
    stripScroll_->setWidgetResizable(true);
    stripScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stripScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stripScroll_->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    stripScroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    stripScroll_->viewport()->setAutoFillBackground(false);
    strip_ = new QWidget(stripScroll_);
    strip_->setAutoFillBackground(false);
    stripLayout_ = new QHBoxLayout(strip_);
    stripLayout_->setContentsMargins(0, 0, 0, 0);
    stripLayout_->setSpacing(2);
    stripScroll_->setWidget(strip_);
    // The wheel is caught at the viewport, where the scroll area receives it; see eventFilter().
    stripScroll_->viewport()->installEventFilter(this);
    barRow->addWidget(stripScroll_, 0);
    auto *plus = new QToolButton(bar);
    plus->setObjectName(QStringLiteral("newTabButton"));
    plus->setAutoRaise(true);
    plus->setFixedSize(24, 24);
    plus->setIcon(ui::symbolIcon(QStringLiteral("plus"), ui::theme::secondaryLabel(), 12));
    plus->setToolTip(QStringLiteral("New Tab (Ctrl+T)"));
    connect(plus, &QToolButton::clicked, this, [this] { newSession(); });
    newTabButton_ = plus;
    barRow->addWidget(plus);
    barRow->addStretch(1);
    layout->addWidget(bar);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    layout->addWidget(line);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_, 1);

    // Comes last because addTab() puts a view into stack_ and measures the strip against
    // newTabButton_. The tab is not selected yet; setUp() does that.
    addTab(DenoisingSession{newId(), QStringLiteral("New Session"), std::nullopt, std::nullopt});
}

TabContainer::~TabContainer() {
    // Work is stopped before the ports and views it belongs to are deleted.
    shutdownAll(EngineJob::kStopTimeoutMs);
    // The snapshots stay unless forgetSnapshots() was called: an end that is
    // not a quit offers them again at the next start.
    for (Tab &t : tabs_) destroyTab(t, false);
}

// Removes the snapshots of the open tabs only. Sessions found at the start and still awaiting an
// answer have other ids, so they stay in the store and are offered again.
void TabContainer::forgetSnapshots() {
    if (!deps_.store) return;
    for (const Tab &t : tabs_) deps_.store->deleteSnapshot(t.session.id.toStdString());
}

// Run after construction, once the receivers are connected, since selecting the first tab already
// emits signals.
void TabContainer::setUp() {
    if (selected_.isEmpty() && !tabs_.empty()) selectSession(tabs_.front().session.id);
    tabActions_.newTab = [this] { newSession(); };
    tabActions_.closeTab = [this] { closeSelectedSession(); };
    if (!deps_.store) return;
    auto found = deps_.store->loadAll();
    if (found.empty()) return;
    recovered_ = std::move(found);
    // Set before the alert goes up, so that others can hold back while the question is open.
    recoveryPending_ = true;
    ui::Alert alert{
        QStringLiteral("Recover Sessions?"),
        QString::number(recovered_.size()) +
            QStringLiteral(" session(s) from a previous run were found. Would you like to "
                           "restore them?"),
        {{QStringLiteral("Recover")},
         {QStringLiteral("Discard"), ui::AlertButton::Role::Destructive}}};
    // The answer comes through a callback, possibly after the container is gone; the QPointer is
    // null then.
    QPointer<TabContainer> self(this);
    // Return keeps the sessions: throwing work away takes a click on Discard.
    dialogs_->showAlert(this, alert, [self](int button) {
        if (!self) return;
        // Index 1 is Discard; any other answer recovers, so an unexpected one loses nothing.
        if (button == 1)
            self->discardRecoveredSessions();
        else
            self->recoverSessions();
    });
}

void TabContainer::newSession() {
    addTab(DenoisingSession{newId(), QStringLiteral("New Session"), std::nullopt, std::nullopt});
    // addTab() appends, so the new session is the last one.
    selectSession(tabs_.back().session.id);
}

// A tab takes a clip only if it has none, none on its way, an idle engine and no queue or watched
// folder at work. An unknown or empty id gives false, which makes the callers open a new tab.
bool TabContainer::canTakeClip(const QString &id) const {
    const Tab *t = find(id);
    if (!t) return false;
    const SessionModel &m = t->port->model();
    return !m.inputPath() && !m.pendingInput() &&
           m.engine().state().kind == EngineState::Kind::Idle && !isBusy(id);
}

void TabContainer::openClip(const QString &path) {
    if (!canTakeClip(selected_)) newSession();
    if (ModelSession *p = selectedPort()) p->loadInput(QUrl::fromLocalFile(path));
}

// The selected tab is tested anew for each path. Once a tab shows its clip as loaded or pending,
// the next path gets a new tab, so three clips given to one empty tab end up in three tabs with
// the last one selected.
void TabContainer::openClips(const QStringList &paths) {
    for (const QString &path : paths) {
        if (!canTakeClip(selected_)) newSession();
        if (ModelSession *p = selectedPort()) p->model().loadInputInBackground(path);
    }
}

// An unknown id changes nothing. Selecting the current tab again is not cut short: the strip is
// rebuilt and both signals are emitted.
void TabContainer::selectSession(const QString &id) {
    Tab *t = find(id);
    if (!t) return;
    // Set before the strip is rebuilt and the signals go out, because rebuildStrip() marks the tab
    // whose id matches and receivers may read the selection.
    selected_ = id;
    stack_->setCurrentWidget(t->view);
    rebuildStrip();
    emit actionsChanged();
    emit selectedSessionChanged();
}

void TabContainer::closeSelectedSession() {
    if (!selected_.isEmpty() && tabs_.size() >= 2) requestClose(selected_);
}

// The last remaining tab is never closed. An idle tab closes at once, a busy one only after the
// user agrees.
void TabContainer::requestClose(const QString &id) {
    if (tabs_.size() < 2 || !find(id)) return;
    if (!isBusy(id)) {
        closeSession(id);
        return;
    }
    ui::Alert alert{
        QStringLiteral("Close Tab?"),
        QStringLiteral("This session may still be processing. Close it anyway?"),
        {{QStringLiteral("Close")}, {QStringLiteral("Cancel"), ui::AlertButton::Role::Cancel}}};
    QPointer<TabContainer> self(this);
    // The id is captured and looked up again: while the alert is open, tabs may come and go, and a
    // pointer into tabs_ could go stale.
    dialogs_->showAlert(this, alert, [self, id](int button) {
        if (!self || button != 0) return;
        if (Tab *t = self->find(id)) {
            SessionModel &m = t->port->model();
            // The queue and the watched folder are stopped before the single jobs, so that neither
            // hands the engine new work after its jobs were cancelled.
            m.queue().cancelAllQueueItems();
            m.queue().stopWatchFolder();
            m.engine().cancelAllJobs();
        }
        self->closeSession(id);
    });
}

// Closes without asking. The tab count is checked here as well, since it may have dropped while
// requestClose() waited for an answer.
void TabContainer::closeSession(const QString &id) {
    if (tabs_.size() < 2) return;
    auto it =
        std::find_if(tabs_.begin(), tabs_.end(), [&](const Tab &t) { return t.session.id == id; });
    if (it == tabs_.end()) return;
    if (deps_.store) deps_.store->deleteSnapshot(id.toStdString());
    // The copy keeps the view and port pointers while the entry leaves tabs_. Anything that
    // searches the list while the tab is torn down no longer finds it.
    Tab gone = *it;
    tabs_.erase(it);
    destroyTab(gone, true);
    if (selected_ == id) {
        // The selection goes to the first tab, not to the neighbour of the closed one.
        selectSession(tabs_.front().session.id);
    } else {
        rebuildStrip();
    }
    emit tabsChanged();
}

// Reached through onFileLoaded when a session has loaded a file. A report for a tab closed
// meanwhile finds nothing and is ignored.
void TabContainer::updateTab(const QString &id, const QString &label,
                             const std::optional<RgbColor> &color) {
    Tab *t = find(id);
    if (!t) return;
    t->session.label = label;
    t->session.formatColor = color;
    rebuildStrip();
    emit tabsChanged();
}

void TabContainer::recoverSessions() {
    recoveryPending_ = false;
    // Back in the order the tabs stood; snapshots of earlier versions, which
    // do not say, after them, newest first.
    std::stable_sort(recovered_.begin(), recovered_.end(),
                     [](const SessionSnapshot &a, const SessionSnapshot &b) {
                         // Orders 2, none, 0, none become 0, 2, none, none. Two snapshots without
                         // an order compare as equal, and the stable sort leaves them as the store
                         // delivered them.
                         if (a.tabOrder && b.tabOrder) return *a.tabOrder < *b.tabOrder;
                         return a.tabOrder.has_value() && !b.tabOrder.has_value();
                     });
    // Each restored session gets a new id and carries its snapshot along, so the stored copies are
    // not needed after this.
    std::vector<DenoisingSession> restored;
    for (const SessionSnapshot &s : recovered_)
        restored.push_back(DenoisingSession{newId(), QString::fromStdString(s.label),
                                            colorFromHex(s.formatColorHex), s});
    // Must come before the addTab() calls below: the new models get the same store, and emptying
    // it later would also take whatever they had saved.
    if (deps_.store) deps_.store->deleteAll();
    if (!restored.empty()) {
        std::vector<Tab> old;
        // Moved aside first, so that tabs_ is empty while the old tabs are torn down and lookups
        // by their ids fail.
        old.swap(tabs_);
        // The replaced tabs' snapshots are already gone with deleteAll.
        for (Tab &t : old) {
            t.port->model().engine().shutdown();
            destroyTab(t, false);
        }
        // The old id belongs to a tab that no longer exists; left in place it would match nothing
        // until the selection below.
        selected_.clear();
        for (DenoisingSession &s : restored) addTab(std::move(s));
        selectSession(tabs_.front().session.id);
        emit tabsChanged();
    }
    // Emitted last, with the restored tabs in place and one selected, because receivers may open
    // clips in them.
    emit recoveryAnswered();
}

// The tabs already open stay as they are; only the store is emptied.
void TabContainer::discardRecoveredSessions() {
    recoveryPending_ = false;
    if (deps_.store) deps_.store->deleteAll();
    emit recoveryAnswered();
}

void TabContainer::shutdownAll(int timeoutMs) {
    // Every flag first, so the tabs' workers stop side by side.
    for (Tab &t : tabs_) t.port->model().engine().cancelAllJobs();
    // The time limit is handed to each engine in turn; it is not one budget shared by all the
    // tabs.
    for (Tab &t : tabs_) t.port->model().engine().shutdown(timeoutMs);
}

QStringList TabContainer::sessionIds() const {
    QStringList ids;
    for (const Tab &t : tabs_) ids << t.session.id;
    return ids;
}

// The pointer leads into tabs_ and holds only until a tab is added or removed.
const DenoisingSession *TabContainer::session(const QString &id) const {
    const Tab *t = find(id);
    return t ? &t->session : nullptr;
}

ModelSession *TabContainer::port(const QString &id) const {
    const Tab *t = find(id);
    return t ? t->port : nullptr;
}

SessionView *TabContainer::view(const QString &id) const {
    const Tab *t = find(id);
    return t ? t->view : nullptr;
}

// Decides whether closing needs a question. It is wider than the test in runningSessionCount(): a
// watched folder counts even while nothing is being processed.
bool TabContainer::isBusy(const QString &id) const {
    const Tab *t = find(id);
    if (!t) return false;
    const DenoiseEngine &e = t->port->model().engine();
    return !e.jobs().isEmpty() || e.isQueueRunning() || e.isWatching();
}

// Counts tabs, not jobs: a tab with several running jobs adds one.
int TabContainer::runningSessionCount() const {
    int n = 0;
    for (const Tab &t : tabs_) {
        const DenoiseEngine &e = t.port->model().engine();
        if (e.state().is(EngineState::Kind::Processing) || e.isQueueRunning() ||
            e.queueRunner().runningJobCount() > 0)
            ++n;
    }
    return n;
}

// Null for an unknown id and also while there is a single tab, which gets no close button.
QToolButton *TabContainer::closeButton(const QString &id) const {
    for (const auto &[tabId, button] : closeButtons_)
        if (tabId == id) return button;
    return nullptr;
}

// The result is valid only until tabs_ changes, since adding or erasing may move the entries.
TabContainer::Tab *TabContainer::find(const QString &id) {
    for (Tab &t : tabs_)
        if (t.session.id == id) return &t;
    return nullptr;
}

const TabContainer::Tab *TabContainer::find(const QString &id) const {
    for (const Tab &t : tabs_)
        if (t.session.id == id) return &t;
    return nullptr;
}

// Adds a tab at the end without selecting it; the callers do that. The session gets its own model
// dependencies, with the store and the file-loaded callback filled in here over whatever the
// factory set.
void TabContainer::addTab(DenoisingSession session) {
    SessionModel::Deps d = deps_.sessionDeps ? deps_.sessionDeps() : SessionModel::Deps{};
    d.store = deps_.store;
    const QString id = session.id;
    QPointer<TabContainer> self(this);
    d.onFileLoaded = [self, id](const QString &label, const std::optional<RgbColor> &color) {
        if (self) self->updateTab(id, label, color);
    };
    // Numbered before the session is copied into the tab and moved into the port, so both carry
    // the same order. The counter never goes back, so orders keep rising after a tab is closed.
    session.order = nextOrder_++;
    Tab t;
    t.session = session;
    t.port = new ModelSession(std::move(d), std::move(session), this);
    // The view works on the port, so the port is made first and, in destroyTab(), deleted last.
    t.view = new SessionView(t.port, dialogs_, stack_);
    stack_->addWidget(t.view);
    SessionModel *model = &t.port->model();
    connect(model, &SessionModel::fieldsChanged, this,
            [this, id, model](const QList<SessionField> &f) {
                // Action changes matter for the selected tab only, while a loaded clip is reported
                // for any tab, including those loading in the background.
                if (id == selected_ && f.contains(SessionField::appActions)) emit actionsChanged();
                if (f.contains(SessionField::inputPath) && model->inputPath())
                    emit clipLoaded(*model->inputPath());
            });
    connect(t.port, &SessionPort::changed, this, [this, id] {
        if (id == selected_) emit selectedSessionChanged();
    });
    tabs_.push_back(t);
    // Called once the tab is in the list, so that a file-loaded report made from within appear()
    // finds its tab.
    t.port->model().appear();
    rebuildStrip();
    emit tabsChanged();
}

// Frees the view and port but leaves the entry itself; the caller has to drop it from tabs_.
// disappear() is called only when a tab is closed for good, not on recovery or at the end of the
// container.
void TabContainer::destroyTab(Tab &tab, bool deleteSnapshot) {
    if (deleteSnapshot) tab.port->model().disappear();
    stack_->removeWidget(tab.view);
    // The view goes before the port it was given.
    delete tab.view;
    delete tab.port;
    tab.view = nullptr;
    tab.port = nullptr;
}

void TabContainer::rebuildStrip() {
    while (QLayoutItem *item = stripLayout_->takeAt(0)) {
        // Hidden now (it may be the button whose click is being handled),
        // deleted once back in the event loop.
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // These point to widgets that have just been scheduled for deletion.
    closeButtons_.clear();
    selectedItem_ = nullptr;
    const QColor accent = ui::theme::accent();
    for (const Tab &t : tabs_) {
        const QString id = t.session.id;
        const bool selected = id == selected_;
        auto *item = new QWidget(strip_);
        item->setObjectName(QStringLiteral("tabItem"));
        item->setAttribute(Qt::WA_StyledBackground);
        // The unselected style keeps a transparent border of the same width, so a title does not
        // shift when its tab is selected.
        item->setStyleSheet(
            selected ? QStringLiteral(
                           "#tabItem { background: %1; border: 1px solid %2; border-radius: 6px; }")
                           .arg(ui::theme::withOpacity(accent, 0.15).name(QColor::HexArgb),
                                ui::theme::withOpacity(accent, 0.30).name(QColor::HexArgb))
                     : QStringLiteral(
                           "#tabItem { background: transparent; border: 1px solid transparent; }"));
        auto *row = new QHBoxLayout(item);
        row->setContentsMargins(10, 5, 10, 5);
        row->setSpacing(6);
        auto *title = new QToolButton(item);
        title->setAutoRaise(true);
        title->setIcon(QIcon(dot(dotColor(t.session.formatColor))));
        title->setIconSize(QSize(8, 8));
        title->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        title->setFont(ui::theme::font(ui::TextStyle::Caption));
        // A long label loses its middle beyond 180 pixels, which keeps its start and its end
        // readable; the tooltip has all of it.
        title->setText(
            QFontMetrics(title->font()).elidedText(t.session.label, Qt::ElideMiddle, 180));
        title->setToolTip(t.session.label);
        // The id is captured by value, because the entry t refers to may have moved by the time of
        // the click.
        connect(title, &QToolButton::clicked, this, [this, id] { selectSession(id); });
        row->addWidget(title);
        // The last tab cannot be closed, so it gets no button.
        if (tabs_.size() >= 2) {
            auto *close = new QToolButton(item);
            close->setAutoRaise(true);
            close->setIcon(ui::symbolIcon(QStringLiteral("xmark"), ui::theme::secondaryLabel(), 8));
            close->setToolTip(QStringLiteral("Close Tab"));
            connect(close, &QToolButton::clicked, this, [this, id] { requestClose(id); });
            row->addWidget(close);
            closeButtons_.emplace_back(id, close);
        }
        stripLayout_->addWidget(item);
        // Shown now, not on the next turn of the event loop, so the strip's
        // size below counts it.
        item->show();
        if (selected) selectedItem_ = item;
    }
    // The strip is as wide as its tabs up to the room the window leaves
    // beside the new tab button; past that it scrolls to the selected tab.
    strip_->adjustSize();
    // Equal minimum and maximum fix the height to that of the titles.
    stripScroll_->setMinimumHeight(strip_->sizeHint().height());
    stripScroll_->setMaximumHeight(strip_->sizeHint().height());
    fitStrip();
    // Scrolling waits for the next turn of the event loop, when the new items have been laid out
    // and have their final positions.
    QTimer::singleShot(0, this, [this] { showSelectedTab(); });
}

// 16 is the bar's left and right margins, 2 the gap before the new tab button. At a width of 800
// the room is 800 - 16 - 24 - 2 = 758: titles 500 wide get 500, titles 1200 wide get 758 and
// scroll. A very narrow window gives 0, not a negative width.
void TabContainer::fitStrip() {
    const int room = width() - 16 - newTabButton_->width() - 2;
    stripScroll_->setFixedWidth(std::max(0, std::min(strip_->sizeHint().width(), room)));
}

void TabContainer::showSelectedTab() {
    if (selectedItem_) stripScroll_->ensureWidgetVisible(selectedItem_, 0, 0);
}

void TabContainer::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The strip gets its new width first, since what counts as visible depends on it.
    fitStrip();
    showSelectedTab();
}

bool TabContainer::eventFilter(QObject *watched, QEvent *event) {
    // The wheel turns the strip sideways, whichever way the wheel turns.
    if (watched == stripScroll_->viewport() && event->type() == QEvent::Wheel) {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        // Touchpads may report pixels, which are used as they are. A usual wheel notch is an angle
        // of 120, so it moves the strip by 120 / 4 = 30 pixels.
        const QPoint d =
            wheel->pixelDelta().isNull() ? wheel->angleDelta() / 4 : wheel->pixelDelta();
        QScrollBar *bar = stripScroll_->horizontalScrollBar();
        // The axis with the larger movement wins, the vertical one on a tie. Turning the wheel
        // down gives -30, which raises the value by 30 and moves the strip towards its later tabs;
        // the scroll bar keeps the value within its range.
        bar->setValue(bar->value() - (std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y()));
        // Reports the event as handled, so the scroll area does not act on it a second time.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
