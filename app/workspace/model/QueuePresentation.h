// What the queue list and the watch-folder panel offer for a queue state:
// which header buttons exist, each row's icon, status line and trash button.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "app/engine/QueueItem.h"
#include "app/workspace/model/DisplayTexts.h"

namespace QueuePresentation {

struct Header {
    QString title;            // "Queue (3)"
    bool startQueue = false;  // some item pending, no run under way, no job still ending
    bool cancelAll = false;   // a run under way
    bool clear = false;       // no run under way
};
Header header(const QList<QueueItem> &queue, bool running);

// The list shows while anything is queued or a folder is watched.
bool listShown(const QList<QueueItem> &queue, bool watching);

struct Row {
    QString fileName;
    std::optional<QString> rangeBadge;  // "[0–120]"
    QString icon;                       // symbol name; empty for the spinner of a running item
    NamedColor iconColor = NamedColor::secondary;
    QString statusLine;  // "Waiting...", the progress line, "Complete", the failure
    NamedColor statusColor = NamedColor::secondary;
    std::optional<double> progress;  // the bar of a running item
    bool removable = false;          // pending items only
};
Row row(const QueueItem &item);

// The watch-folder panel: the header button and the text under it.
struct WatchPanel {
    QString button;                     // "Stop" or "Choose Folder..."
    std::optional<QString> folderName;  // while watching
    QString note;
};
WatchPanel watchPanel(const QString &watchFolder, bool watching);

}  // namespace QueuePresentation
