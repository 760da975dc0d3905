/*
 * Holds the session's screens as pages of one stack and shows one at a time. The show methods hand
 * new values to a page and then switch to it through setScreen, the one place that changes the
 * page. The sections for preview, trim, queue and watch folder, and the queue under the drop zone,
 * are created as empty layouts for others to fill. Trim and the two queue sections can be shown or
 * hidden on their own, whichever page is in front.
 */
#include "app/workspace/screens/MainArea.h"

#include <QFrame>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/ui/Theme.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/screens/AnalyzingView.h"
#include "app/workspace/screens/CompletionScreen.h"
#include "app/workspace/screens/DropZone.h"
#include "app/workspace/screens/ErrorRow.h"
#include "app/workspace/screens/ProcessingScreen.h"

namespace {
// Gives the holder an empty layout without margins, packed to the top left, and returns it so that
// widgets can be added later. The holder owns the layout.
QVBoxLayout *section(QWidget *holder, int spacing) {
    auto *l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}
}  // namespace

MainArea::MainArea(QWidget *parent) : QWidget(parent) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // setScreen uses the Screen value as the page index, so pages must be added in the enum's
    // order: drop zone 0, analyzing 1, processing 2, completion 3, panel 4. A page inserted
    // elsewhere would make the later values open the wrong screen.
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    auto *dropPage = new QWidget(stack_);
    auto *dropLayout = new QVBoxLayout(dropPage);
    dropLayout->setContentsMargins(24, 24, 24, 24);
    dropLayout->setSpacing(16);
    dropZone_ = new DropZone(dropPage);
    // The stretch of 2 here and 3 for the queue matters only while both show: of 500 points to
    // share, 200 go to the drop zone and 300 to the queue. A hidden queue takes no room, so the
    // drop zone fills the page.
    dropLayout->addWidget(dropZone_, 2);
    // Clips queued with "Add to Queue" wait below the drop zone, where the
    // next clip is dropped, so the queue can be started from there.
    dropQueueBox_ = new QScrollArea(dropPage);
    dropQueueBox_->setWidgetResizable(true);
    dropQueueBox_->setFrameShape(QFrame::NoFrame);
    // As in the panel, the bar's room is kept whether it shows or not.
    dropQueueBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    dropQueueBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ws::slimScrollBar(dropQueueBox_->verticalScrollBar());
    auto *dropQueue = new QWidget(dropQueueBox_);
    dropQueue_ = section(dropQueue, 12);
    dropQueueBox_->setWidget(dropQueue);
    dropLayout->addWidget(dropQueueBox_, 3);
    dropQueueBox_->hide();
    stack_->addWidget(dropPage);

    analyzing_ = new AnalyzingView(stack_);
    stack_->addWidget(analyzing_);
    processing_ = new ProcessingScreen(stack_);
    stack_->addWidget(processing_);
    completion_ = new CompletionScreen(stack_);
    stack_->addWidget(completion_);

    auto *scroll = new QScrollArea(stack_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The preview keeps its picture's aspect ratio, so the panel's height
    // follows its width: a bar that came and went with the height would take
    // width away and give it back without end. Its room is always kept; it
    // shows a handle only when there is something to scroll.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ws::slimScrollBar(scroll->verticalScrollBar());
    auto *panel = new QWidget(scroll);
    auto *col = new QVBoxLayout(panel);
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(16);
    errorRow_ = new ErrorRow(panel);
    col->addWidget(errorRow_);
    auto *previewBox = new QWidget(panel);
    preview_ = section(previewBox, 8);
    col->addWidget(previewBox);
    trimBox_ = new QWidget(panel);
    trim_ = section(trimBox_, 6);
    col->addWidget(trimBox_);
    auto *divider = new QFrame(panel);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,26);"));
    col->addWidget(divider);
    queueBox_ = new QWidget(panel);
    queue_ = section(queueBox_, 12);
    col->addWidget(queueBox_);
    auto *watchBox = new QWidget(panel);
    watch_ = section(watchBox, 10);
    col->addWidget(watchBox);
    // Takes up the spare height, so the sections stay together at the top when the panel is taller
    // than they are.
    col->addStretch(1);
    scroll->setWidget(panel);
    stack_->addWidget(scroll);

    // These sections start hidden, as does the drop page's queue, until the setters below turn
    // them on.
    trimBox_->hide();
    queueBox_->hide();
    setScreen(Screen::DropZone);
}

void MainArea::setScreen(Screen s) {
    screen_ = s;
    stack_->setCurrentIndex(int(s));
}

void MainArea::showDropZone() {
    setScreen(Screen::DropZone);
}

// The value is set before the page comes to the front, so it doesn't open on the progress of an
// earlier run. The next two methods keep the same order.
void MainArea::showAnalyzing(double progress) {
    analyzing_->setProgress(progress);
    setScreen(Screen::Analyzing);
}

void MainArea::showProcessing(const RunProgress &run) {
    processing_->setProgress(run.progress, run.frame, run.total, run.eta, run.fps, run.waiting);
    setScreen(Screen::Processing);
}

void MainArea::showCompletion(const QString &outputPath, const QString &notice) {
    completion_->setOutput(outputPath);
    completion_->setNotice(notice);
    setScreen(Screen::Completion);
}

// Without an error the row is hidden and its text emptied, so an old message can't come back with
// the panel.
void MainArea::showPanel(const std::optional<QString> &error) {
    errorRow_->setVisible(error.has_value());
    errorRow_->setMessage(error.value_or(QString()));
    setScreen(Screen::Panel);
}

void MainArea::setTrimVisible(bool visible) {
    trimBox_->setVisible(visible);
}
void MainArea::setQueueVisible(bool visible) {
    queueBox_->setVisible(visible);
}
void MainArea::setDropQueueVisible(bool visible) {
    dropQueueBox_->setVisible(visible);
}
// This and the two getters below report the section's own setting through isHidden. isVisible
// would also be false whenever another page is in front.
bool MainArea::dropQueueVisible() const {
    return !dropQueueBox_->isHidden();
}
bool MainArea::trimVisible() const {
    return !trimBox_->isHidden();
}
bool MainArea::queueVisible() const {
    return !queueBox_->isHidden();
}
