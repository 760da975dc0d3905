/*
 * Feeds files that arrive in a watched folder into the host's queue. setWatchFolder replaces the
 * watcher, whose callbacks post to the main thread; there a new file becomes a queue item and, if
 * needed, starts the runner, while an ended watch goes to endWatching. Each stop advances
 * generation_, and a posted report runs only if it still carries the current number.
 */
#include "app/engine/WatchIntake.h"

#include <QDir>
#include <QFileInfo>

#include "app/engine/ErrorLogger.h"
#include "app/engine/FormatCatalogue.h"
#include "app/engine/OutputNames.h"
#include "app/engine/QueueRunner.h"

WatchIntake::WatchIntake(QueueHost &host, QueueRunner &runner, QObject *parent)
    : QObject(parent), host_(host), runner_(runner) {}

WatchIntake::~WatchIntake() {
    stop();
}

void WatchIntake::stop() {
    // Advanced even when no watcher exists, so reports already waiting in the event loop no longer
    // match.
    ++generation_;
    if (watcher_) watcher_->stop();
    watcher_.reset();
}

void WatchIntake::setWatchFolder(const std::optional<QString> &folder, std::int32_t windowSize,
                                 float strength, float spatialStrength) {
    // Must come before generation_ is read below: the new watcher's callbacks have to capture the
    // number that stop leaves behind.
    stop();
    emit folderChanged(folder ? QUrl::fromLocalFile(*folder) : QUrl());
    windowSize_ = windowSize;
    strength_ = strength;
    spatialStrength_ = spatialStrength;
    if (!folder) {
        emit watchingChanged(false);
        return;
    }
    // Absolute and cleaned, because the skip rule builds full paths from it to compare with the
    // runner's own outputs.
    const QString dir = QDir::cleanPath(QFileInfo(*folder).absoluteFilePath());
    auto watcher = std::make_unique<FolderWatcher>(dir.toStdString(), timing_);
    const std::uint64_t generation = generation_;
    QueueRunner *runner = &runner_;
    // A file is skipped by its name alone or because the runner knows its full path as an output.
    // Otherwise an output landing in the watched folder would be queued as new input.
    watcher->setSkip([runner, dir](const std::string &name) {
        const QString n = QString::fromStdString(name);
        return OutputNames::isWorkingOrOwnName(n) ||
               runner->isOwnOutput(dir + QLatin1Char('/') + n);
    });
    // Called on the watcher's thread: each report is handed to the main
    // thread, where a report of a watcher that was replaced since is dropped.
    // The intake outlives its watcher.
    const auto toMain = [this, generation](void (WatchIntake::*handle)(const QString &)) {
        return [this, generation, handle](const std::string &text) {
            // The lambda owns a QString copy of the text, as it runs after the watcher's call has
            // returned. With this object as context, calls still pending are discarded if it is
            // destroyed.
            QMetaObject::invokeMethod(
                this,
                [this, generation, handle, t = QString::fromStdString(text)] {
                    if (generation == generation_) (this->*handle)(t);
                },
                Qt::QueuedConnection);
        };
    };
    watcher->setOnNewFile(toMain(&WatchIntake::enqueueWatchedFile));
    watcher->setOnEnded(toMain(&WatchIntake::endWatching));
    if (!watcher->start()) {
        // The failed watcher is still the local one here, so stop inside endWatching finds
        // watcher_ empty, and the local is destroyed on return.
        endWatching(QStringLiteral("The folder %1 cannot be watched: %2")
                        .arg(dir, QString::fromStdString(watcher->error())));
        return;
    }
    // Reports posted since start wait in the event loop until this method has returned, so they
    // find watcher_ set.
    watcher_ = std::move(watcher);
    emit watchingChanged(true);
}

void WatchIntake::endWatching(const QString &message) {
    stop();
    emit folderChanged({});
    emit watchingChanged(false);
    host_.logger().log(ErrorLogger::Level::Warning, message, ErrorLogger::sourceId(__FILE__),
                       __LINE__);
    emit watchEnded(message);
}

QUrl WatchIntake::watchOutputURL(const QUrl &input) const {
    const QFileInfo info(input.toLocalFile());
    const std::string path = info.filePath().toStdString();
    const CoreApi &core = host_.core();
    // A core without a detect_format function is treated like an unknown format.
    const int format = core.detect_format ? core.detect_format(path.c_str()) : INPUT_FORMAT_UNKNOWN;
    return QUrl::fromLocalFile(
        info.dir().filePath(FormatCatalogue::movieOutputName(info.filePath(), format)));
}

void WatchIntake::enqueueWatchedFile(const QString &path) {
    QueueItem item;
    item.inputURL = QUrl::fromLocalFile(path);
    item.outputURL = watchOutputURL(item.inputURL);
    item.strength = strength_;
    item.windowSize = windowSize_;
    item.spatialStrength = spatialStrength_;
    item.useML = host_.useML();
    item.startFrame = 0;
    item.endFrame = -1;
    item.outputFormat = OUTPUT_FORMAT_AUTO;
    // The list is changed as a local copy and handed back through setQueue, so the host learns of
    // the addition.
    QList<QueueItem> queue = host_.queue();
    queue.append(item);
    host_.setQueue(queue);
    // When a sequential run is already under way neither branch applies: the item is only appended
    // to the queue.
    if (!host_.isQueueRunning()) {
        host_.setQueueRunning(true);
        runner_.processQueue();
    } else if (runner_.isParallelRunActive()) {
        // Taken by a sequential run once the all-at-once run has ended.
        runner_.processQueue();
    }
}
