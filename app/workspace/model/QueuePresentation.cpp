/*
 * Derives what the queue panel draws from the queue, the running flag and the watch state passed
 * in. Nothing is stored between calls, so a view can ask again after each change and gets the same
 * answer for the same input. The header looks at the whole list, while each row depends on its own
 * item alone.
 */
#include "app/workspace/model/QueuePresentation.h"

#include <QFileInfo>

namespace QueuePresentation {

Header header(const QList<QueueItem> &queue, bool running) {
    Header h;
    h.title = DisplayTexts::queueHeader(queue.size());
    bool pending = false;
    bool working = false;
    for (const QueueItem &item : queue) {
        // An empty queue leaves both flags false, so no start button is offered for it.
        pending = pending || item.status.is(QueueItemStatus::Kind::Pending);
        working = working || item.status.is(QueueItemStatus::Kind::Processing);
    }
    h.cancelAll = running;
    // After Cancel All the cancelled job is still winding down; a new run
    // started before it returns would run beside it, so wait for its end.
    h.startQueue = !running && pending && !working;
    h.clear = !running;
    return h;
}

bool listShown(const QList<QueueItem> &queue, bool watching) {
    return !queue.isEmpty() || watching;
}

Row row(const QueueItem &item) {
    Row r;
    r.fileName = QFileInfo(item.inputURL.toLocalFile()).fileName();
    r.rangeBadge = DisplayTexts::rangeBadge(item.startFrame, item.endFrame);
    switch (item.status.kind) {
        case QueueItemStatus::Kind::Pending:
            r.icon = QStringLiteral("clock");
            r.statusLine = QStringLiteral("Waiting...");
            // The other states keep the default false, so a row loses its trash button as soon as
            // its job begins.
            r.removable = true;
            break;
        case QueueItemStatus::Kind::Processing: {
            const RunProgress &p = item.status.run;
            // An item can be Processing and still wait for its turn at the core; it then shows
            // that instead of a frame count and speed.
            r.statusLine = p.waiting
                               ? DisplayTexts::waitingForCoreText()
                               : DisplayTexts::queueProgressLine(p.frame, p.total, p.fps, p.eta);
            r.progress = p.progress;
            break;
        }
        case QueueItemStatus::Kind::Done:
            // A run that replaced frames finished, but not as shot: it is told in
            // the completion screen's warning colour, not as a plain success.
            if (!item.status.message.isEmpty()) {
                r.icon = QStringLiteral("exclamationmark.triangle.fill");
                r.iconColor = r.statusColor = NamedColor::orange;
                r.statusLine = item.status.message;
                break;
            }
            r.icon = QStringLiteral("checkmark.circle.fill");
            r.iconColor = r.statusColor = NamedColor::green;
            r.statusLine = DisplayTexts::completeLine(item.outputURL.toLocalFile());
            break;
        case QueueItemStatus::Kind::Failed:
            r.icon = QStringLiteral("xmark.circle.fill");
            r.iconColor = r.statusColor = NamedColor::red;
            r.statusLine = item.status.message;
            break;
    }
    return r;
}

WatchPanel watchPanel(const QString &watchFolder, bool watching) {
    WatchPanel w;
    w.button = watching ? QStringLiteral("Stop") : QStringLiteral("Choose Folder...");
    // The folder name needs a path as well as the flag: watching with an empty path still offers
    // "Stop", but with the general note and no name.
    if (watching && !watchFolder.isEmpty()) {
        w.folderName = QFileInfo(watchFolder).fileName();
        w.note = QStringLiteral("New RAW files will be auto-queued with current settings.");
    } else {
        w.note = QStringLiteral("Monitor a folder for new RAW files and auto-queue them.");
    }
    return w;
}

}  // namespace QueuePresentation
