/*
 * Builds one tab's widgets once, then keeps them in step with a SessionPort. Widget events call
 * the session's actions; the session answers with changed(), and refresh() reads its fields again
 * and pushes them into the toolbar, hub, main area and dialogs. Because a refresh can come at any
 * time and repeat the same state, one-time effects are guarded by remembered values such as
 * lastKind_, shownInputError_ and pickerOpen_. The settings, preview, trim and queue parts exist
 * only when the session supplies a model, so their pointers may be null.
 */
#include "app/workspace/SessionView.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/engine/FCPLibraryDetector.h"
#include "app/engine/FormatCatalogue.h"
#include "app/ui/Dialogs.h"
#include "app/ui/Theme.h"
#include "app/workspace/SessionToolbar.h"
#include "app/workspace/hub/FormatHubView.h"
#include "app/workspace/model/DisplayTexts.h"
#include "app/workspace/model/SessionModel.h"
#include "app/workspace/preview/PreviewPane.h"
#include "app/workspace/queue/QueueList.h"
#include "app/workspace/queue/WatchFolderPanel.h"
#include "app/workspace/screens/AnalyzingView.h"
#include "app/workspace/screens/CompletionScreen.h"
#include "app/workspace/screens/DropZone.h"
#include "app/workspace/screens/ErrorRow.h"
#include "app/workspace/screens/MainArea.h"
#include "app/workspace/screens/ProcessingScreen.h"
#include "app/workspace/sidebar/LoadedFileCard.h"
#include "app/workspace/sidebar/LutSection.h"
#include "app/workspace/sidebar/OutputSection.h"
#include "app/workspace/sidebar/SettingsSidebar.h"
#include "app/workspace/trim/TrimSection.h"

using Kind = EngineState::Kind;

QUrl SessionView::sdkDownloadURL() {
    return QUrl(QStringLiteral("https://www.red.com/developer"));
}

// Each suffix is listed in lower and upper case for choosers that match case: a suffix "abc" gives
// "*.abc *.ABC". A mixed-case name such as "clip.Abc" may then need the second filter, which takes
// all files.
QStringList SessionView::inputFilters() {
    QStringList patterns;
    for (const QString &suffix : FormatCatalogue::inputSuffixes())
        patterns << QStringLiteral("*.") + suffix << QStringLiteral("*.") + suffix.toUpper();
    return {QObject::tr("Camera RAW clips (%1)").arg(patterns.join(u' ')),
            QObject::tr("All files (*)")};
}

// The order matters: dialogs_ must point at a real object before attachModel() dereferences it,
// and the toolbar, card and main area must exist before they are connected. The closing refresh()
// gives the widgets their first state, since changed() has not been received yet.
SessionView::SessionView(SessionPort *session, ui::Dialogs *dialogs, QWidget *parent)
    : QWidget(parent),
      session_(session),
      dialogs_(dialogs),
      ownDialogs_(dialogs ? nullptr : std::make_unique<ui::Dialogs>()) {
    if (!dialogs_) dialogs_ = ownDialogs_.get();
    setWindowTitle(QStringLiteral("Calmgrain"));
    // The toolbar's height is added on top, so the screens below it keep the theme's full minimum
    // height.
    setMinimumSize(ui::theme::kSessionMinWidth,
                   ui::theme::kSessionMinHeight + SessionToolbar::kHeight);
    setAutoFillBackground(true);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    toolbar_ = new SessionToolbar(this);
    col->addWidget(toolbar_);
    screens_ = new QStackedWidget(this);
    col->addWidget(screens_, 1);

    hubHolder_ = new QWidget(screens_);
    auto *hubLayout = new QVBoxLayout(hubHolder_);
    hubLayout->setContentsMargins(0, 0, 0, 0);
    screens_->addWidget(hubHolder_);

    workspace_ = new QWidget(screens_);
    auto *split = new QHBoxLayout(workspace_);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    sidebar_ = new QWidget(workspace_);
    sidebar_->setFixedWidth(ui::theme::kSidebarWidth);
    sidebar_->setAutoFillBackground(true);
    auto *side = new QVBoxLayout(sidebar_);
    side->setContentsMargins(16, 16, 16, 16);
    side->setSpacing(12);
    card_ = new LoadedFileCard(sidebar_);
    side->addWidget(card_);
    sidebarSections_ = new QVBoxLayout;
    sidebarSections_->setSpacing(12);
    side->addLayout(sidebarSections_);
    side->addStretch(1);
    split->addWidget(sidebar_);
    auto *divider = new QFrame(workspace_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,26);"));
    divider->setFixedWidth(1);
    split->addWidget(divider);
    mainArea_ = new MainArea(workspace_);
    QPalette mainPal = mainArea_->palette();
    mainPal.setColor(QPalette::Window, ui::theme::controlBackground());
    mainArea_->setPalette(mainPal);
    mainArea_->setAutoFillBackground(true);
    split->addWidget(mainArea_, 1);
    screens_->addWidget(workspace_);

    // Every event of the widgets goes to the session from here.
    SessionPort *s = session_;
    // The session is the context object of these connections, so they end when it is destroyed and
    // the captured pointer is not used after that.
    connect(toolbar_, &SessionToolbar::hubClicked, s, [s] { s->showHubAnimated(); });
    connect(toolbar_, &SessionToolbar::openClicked, this, &SessionView::requestOpen);
    connect(toolbar_, &SessionToolbar::denoiseClicked, s, [s] { s->startDenoise(); });
    connect(toolbar_, &SessionToolbar::cancelClicked, s, [s] { s->cancelProcessing(); });
    connect(card_, &LoadedFileCard::changeClicked, s, [s] { s->openFilePicker(); });
    DropZone *drop = mainArea_->dropZone();
    connect(drop, &DropZone::clicked, s, [s] { s->openFilePicker(); });
    connect(drop, &DropZone::dragOverChanged, s, [s](bool over) { s->setDragOver(over); });
    connect(drop, &DropZone::fileDropped, s, [s](const QUrl &url) {
        // Only the idle drop zone takes drops.
        if (s->run().kind == Kind::Idle && !s->showHub()) s->loadInput(url);
    });
    connect(mainArea_->analyzingView(), &AnalyzingView::cancelClicked, s,
            [s] { s->cancelAnalysis(); });
    connect(mainArea_->processingScreen(), &ProcessingScreen::cancelClicked, s,
            [s] { s->cancelProcessing(); });
    connect(mainArea_->completionScreen(), &CompletionScreen::denoiseAnotherClicked, s,
            [s] { s->denoiseAnother(); });
    connect(mainArea_->errorRow(), &ErrorRow::dismissClicked, s, [s] { s->dismissError(); });
    // A desktop without a file manager: the user is told where the file is.
    connect(
        mainArea_->completionScreen(), &CompletionScreen::revealFailed, this,
        [this](const QString &path) {
            dialogs_->showAlert(
                this,
                {tr("Cannot Show the File"),
                 tr("No file manager on this desktop can show it. The output is at:\n%1").arg(path),
                 {{tr("OK"), ui::AlertButton::Role::Cancel, {}}}},
                [](int) {});
        });
    connect(s, &SessionPort::changed, this, &SessionView::refresh);
    if (SessionModel *model = s->sessionModel()) attachModel(*model);
    refresh();
}

// Called once from the constructor, before its first refresh(). It fills the places that MainArea
// and the sidebar hold ready with widgets that work on the model directly instead of through the
// port.
void SessionView::attachModel(SessionModel &model) {
    settings_ = new SettingsSidebar(model, *dialogs_, sidebar_);
    sidebarSections_->addWidget(settings_);
    // The settings take the column's height below the card.
    auto *side = static_cast<QVBoxLayout *>(sidebar_->layout());
    // The column holds the card, the sections and a trailing stretch. Giving the sections factor 1
    // and the stretch 0 hands all spare height to the settings; otherwise the two would share it.
    side->setStretchFactor(sidebarSections_, 1);
    side->setStretch(side->count() - 1, 0);
    // The right margin gives up kRightPadding so that the settings reach further right, and the
    // card takes the same amount back as its own margin. The card's contents therefore still end
    // 16 pixels from the edge.
    side->setContentsMargins(16, 16, 16 - SettingsSidebar::kRightPadding, 16);
    card_->setContentsMargins(0, 0, SettingsSidebar::kRightPadding, 0);

    if (FCPLibraryDetector *libraries = session_->libraryDetector())
        settings_->outputSection()->setLibraryDetector(libraries);
    settings_->lutSection()->addWidget(new LutSection(&model, dialogs_, settings_));
    mainArea_->previewSection()->addWidget(new PreviewPane(&model, mainArea_));
    mainArea_->trimSection()->addWidget(new TrimSection(&model, mainArea_));

    // This is only the list's first home: refreshMainArea() moves it between here and the section
    // under the drop zone.
    queueList_ = new QueueList(model, mainArea_);
    mainArea_->queueSection()->addWidget(queueList_);
    watchPanel_ = new WatchFolderPanel(model, *dialogs_, mainArea_);
    mainArea_->watchFolderSection()->addWidget(watchPanel_);
    mainArea_->processingScreen()->bind(model);
    mainArea_->completionScreen()->bind(model, model.engine().feedback());
    // An empty queue still shows while a folder is watched.
    connect(&model.engine(), &DenoiseEngine::isWatchingChanged, this, &SessionView::refresh);
}

// Defined here because ownDialogs_ needs the complete ui::Dialogs type to delete it, and the
// header only declares that type. Members are destroyed before QWidget deletes the children, so
// child widgets that were given the owned dialogs must not use them in their destructors.
SessionView::~SessionView() = default;

void SessionView::requestOpen() {
    if (session_->run().kind != Kind::Processing) {
        session_->openFilePicker();
        return;
    }
    // Loading another clip would end the run: never without the user's word.
    QPointer<SessionView> self(this);
    // The guarded pointer covers a tab closed while the question is open. Button 0 is the first in
    // the list, "Cancel Run"; any other answer leaves the run alone. The run is cancelled before
    // the chooser is asked for, so cancelling the chooser afterwards does not bring it back.
    dialogs_->showAlert(
        this,
        {tr("Stop Denoising?"),
         tr("Opening another clip cancels the run under way. The frames done so far are kept "
            "beside the output, with \u201c_incomplete\u201d in their name."),
         {{tr("Cancel Run")}, {tr("Keep Running"), ui::AlertButton::Role::Cancel, {}}}},
        [self](int button) {
            if (!self || button != 0) return;
            self->session_->cancelProcessing();
            self->session_->openFilePicker();
        });
}

QSize SessionView::sizeHint() const {
    return {ui::theme::kSessionWidth, ui::theme::kSessionHeight + SessionToolbar::kHeight};
}

// The library scan runs when the tab first comes on screen rather than on
// every tab switch, and in the background: it may search for its whole time,
// and many tabs opened at once would each hold the window that long.
void SessionView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored, and do not count as the tab's first showing. The flag is set only once a detector
    // exists, so without one a later showing tries again.
    if (scannedLibraries_ || event->spontaneous()) return;
    if (FCPLibraryDetector *libraries = session_->libraryDetector()) {
        scannedLibraries_ = true;
        libraries->refreshInBackground();
    }
}

// Pulls the whole state instead of tracking what changed, so calling it again with nothing new
// must be harmless. The hub is created or dropped before the stack switches, which keeps an empty
// holder from being shown. The run state is read once, so the toolbar, sidebar and main area all
// work from the same copy.
void SessionView::refresh() {
    const bool hub = session_->showHub();
    refreshHub();
    screens_->setCurrentWidget(hub ? hubHolder_ : workspace_);

    const EngineState run = session_->run();
    toolbar_->setHubShown(hub);
    toolbar_->setComputeDevice(session_->computeDevice());
    toolbar_->setMainAction(run.kind == Kind::Processing, session_->canDenoise());

    const QUrl input = session_->inputURL();
    card_->setVisible(!input.isEmpty());
    if (!input.isEmpty()) {
        const QString name = QFileInfo(input.toLocalFile()).fileName();
        // toLocalFile() is empty for a URL that is not a local file; the name then comes from the
        // URL's own last path part.
        card_->setClip(name.isEmpty() ? input.fileName() : name, session_->videoWidth(),
                       session_->videoHeight(), session_->frameCount());
    }
    // Settings cannot be edited while a clip is analysed or a run is under way; every other state
    // enables them again.
    sidebar_->setEnabled(run.kind != Kind::Analyzing && run.kind != Kind::Processing);
    // The drop zone's highlight goes round through the session: the zone reports dragOverChanged,
    // the session stores it, and this line writes it back.
    mainArea_->dropZone()->setDragOver(session_->isDragOver());
    refreshMainArea(run);
    refreshAlerts();
}

// hub_ is non-null exactly while the hub is wanted, so repeated refreshes neither build a second
// one nor reset the one on screen.
void SessionView::refreshHub() {
    const bool hub = session_->showHub();
    if (hub && !hub_) {
        // A hub shown again starts from its defaults.
        hub_ = new FormatHubView(hubHolder_);
        hubHolder_->layout()->addWidget(hub_);
        connect(&hub_->carousel(), &FormatCarousel::formatChosen, session_,
                [this](const FormatItem &f) { session_->selectFormat(f); });
        // A child added to a parent that is already visible starts hidden, so it is shown
        // explicitly. It then takes the focus to receive keys.
        hub_->show();
        hub_->setFocus();
    } else if (!hub && hub_) {
        hub_->hide();
        // Deletion waits for the event loop because this can run inside the hub's own signal:
        // formatChosen calls selectFormat(), and a changed() from there leads back here while the
        // carousel is still emitting.
        hub_->deleteLater();
        hub_ = nullptr;
    }
}

// Chooses the one screen that matches the run's kind, then sets the parts around it. Failed,
// Cancelled and Ready share the clip's panel and differ only in the message passed; nullopt stands
// for no message.
void SessionView::refreshMainArea(const EngineState &run) {
    switch (run.kind) {
        case Kind::Idle:
            mainArea_->showDropZone();
            break;
        case Kind::Analyzing:
            mainArea_->showAnalyzing(run.progress);
            break;
        case Kind::Processing:
            mainArea_->showProcessing(run.run);
            break;
        case Kind::Done:
            mainArea_->showCompletion(run.outputURL.toLocalFile(), run.message);
            // Once per arrival in the done state.
            if (lastKind_ != Kind::Done) {
                // Recorded before handleFinish(), because a changed() sent from inside that call
                // would re-enter this method and, with the old value, report the same finish
                // twice.
                lastKind_ = run.kind;
                session_->handleFinish(run.outputURL);
            }
            break;
        case Kind::Failed:
            mainArea_->showPanel(run.message);
            break;
        case Kind::Cancelled:
            mainArea_->showPanel(run.message.isEmpty() ? std::nullopt : std::optional(run.message));
            break;
        case Kind::Ready:
            mainArea_->showPanel(session_->runInterrupted()
                                     ? std::optional(DisplayTexts::interruptedRunText())
                                     : std::nullopt);
            break;
    }
    lastKind_ = run.kind;
    // Trimming needs at least two frames: a count of 1, or 0 before a clip is read, hides the
    // section.
    mainArea_->setTrimVisible(session_->frameCount() > 1);
    mainArea_->setQueueVisible(session_->queueShown());
    // Without a clip the queue is shown under the drop zone: after "Add to
    // Queue" cleared the workspace it would otherwise be out of reach.
    const bool queueUnderDropZone = run.kind == Kind::Idle && session_->queueShown();
    mainArea_->setDropQueueVisible(queueUnderDropZone);
    if (queueList_) {
        QVBoxLayout *home =
            queueUnderDropZone ? mainArea_->dropQueueSection() : mainArea_->queueSection();
        // One QueueList serves both places. It is moved only when its parent differs from the
        // target's, so an ordinary refresh does not take it out of the layout and put it back.
        // addWidget() also reparents it.
        if (queueList_->parentWidget() != home->parentWidget()) home->addWidget(queueList_);
    }
    // The watch panel belongs to a loaded clip's panel.
    if (watchPanel_) watchPanel_->setVisible(!session_->inputURL().isEmpty());
}

void SessionView::refreshAlerts() {
    // The alert follows the session's error text, titled by what it is about
    // ("Unsupported File" for a clip); closing it clears the text and nothing
    // else.
    const std::optional<QString> error = session_->inputError();
    // The shown text is remembered before the dialog opens, so refreshes with the same error do
    // not stack alerts. Closing forgets it, which lets the same message appear again if the same
    // mistake is repeated.
    if (error && error != shownInputError_) {
        shownInputError_ = error;
        QPointer<SessionView> self(this);
        dialogs_->showAlert(
            this,
            {session_->inputErrorTitle(), *error, {{tr("OK"), ui::AlertButton::Role::Cancel, {}}}},
            [self](int) {
                if (!self) return;
                self->shownInputError_.reset();
                self->session_->clearInputError();
            });
    } else if (!error) {
        shownInputError_.reset();
    }

    if (session_->showSDKAlert() && !sdkAlertShown_) {
        sdkAlertShown_ = true;
        const QUrl link = sdkDownloadURL();
        // The message shows the address without its scheme, while the button carries the full
        // link.
        const QString shortForm = link.host() + link.path();
        const QString message =
            tr("RED R3D support requires the RED SDK, which is free to download from %1. After "
               "installing, rebuild Calmgrain to enable R3D decoding.")
                .arg(shortForm);
        QPointer<SessionView> self(this);
        dialogs_->showAlert(this,
                            {tr("RED SDK Required"),
                             message,
                             {{tr("Download SDK"), ui::AlertButton::Role::Link, link},
                              {tr("OK"), ui::AlertButton::Role::Cancel, {}}}},
                            [self](int) {
                                if (!self) return;
                                self->sdkAlertShown_ = false;
                                // The refused choice leaves the hub zoomed: bring the
                                // ring back so it answers keys and clicks again.
                                if (self->hub_) self->hub_->carousel().cancelZoom();
                                self->session_->closeSDKAlert();
                            });
    }

    if (session_->showingFilePicker() && !pickerOpen_) {
        pickerOpen_ = true;
        QPointer<SessionView> self(this);
        dialogs_->chooseFile(this, tr("Open Clip"), inputFilters(), [self](const QString &path) {
            if (!self) return;
            // Lowered before the session is told, so a refresh started from filePickerClosed() may
            // open the chooser again if the session asks for it.
            self->pickerOpen_ = false;
            self->session_->filePickerClosed(path);
        });
    }
}
