/*
 * Runs the pending items of the host's queue, either one after another or several at once up to
 * kParallelLimit. In both modes an item is prepared, claims its output name and is launched; when
 * its job finishes, the claim is released, the row gets its result and the next item is started.
 * The host owns the queue: it is read as a copy and written back whole, so each change starts from
 * a fresh copy. The number in chain_ tells the current sequential run from outdated ones, and
 * waiting_ holds prepared jobs of the parallel run that have not started. ownMutex_ guards only
 * the set of own outputs.
 */
#include "app/engine/QueueRunner.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/engine/ErrorLogger.h"
#include "app/engine/OutputClaims.h"
#include "app/engine/RunTexts.h"

namespace {

const QString kEmDash = QStringLiteral("\u2014");

QueueItemStatus startingStatus() {
    return QueueItemStatus::processing(0, 0, 0, kEmDash, 0);
}

QString fileNameOf(const QUrl &url) {
    return QFileInfo(url.toLocalFile()).fileName();
}

// How many items of a finished queue replaced frames; empty when none did.
QString replacedItemsText(int items) {
    if (items == 0) return {};
    return items == 1 ? QStringLiteral("1 item finished with replaced frames")
                      : QStringLiteral("%1 items finished with replaced frames").arg(items);
}

}  // namespace

QueueRunner::QueueRunner(QueueHost &host, QObject *parent) : QObject(parent), host_(host) {}

QString QueueRunner::outputKey(const QString &path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Returns a copy, which stays usable after the host's queue is replaced, and no value once the
// item has left the list.
std::optional<QueueItem> QueueRunner::find(const QUuid &id) const {
    const QList<QueueItem> queue = host_.queue();
    for (const QueueItem &item : queue)
        if (item.id == id) return item;
    return std::nullopt;
}

void QueueRunner::setStatus(const QUuid &id, const QueueItemStatus &status,
                            bool onlyWhileProcessing) {
    QList<QueueItem> queue = host_.queue();
    for (QueueItem &item : queue) {
        if (item.id != id) continue;
        // Keeps a late progress report from turning a row that is already Done or Failed back into
        // Processing.
        if (onlyWhileProcessing && !item.status.is(QueueItemStatus::Kind::Processing)) return;
        item.status = status;
        host_.setQueue(queue);
        return;
    }
}

int QueueRunner::runningJobCount() const {
    int n = 0;
    // The pointers are QPointers, so a job object that has been deleted reads as null here.
    for (const QPointer<EngineJob> &job : jobs_)
        if (job && job->isRunning()) ++n;
    return n;
}

EngineJob *QueueRunner::jobFor(const QUuid &id) const {
    return jobs_.value(id);
}

bool QueueRunner::isOwnOutput(const QString &path) const {
    const QString key = outputKey(path);
    std::lock_guard<std::mutex> lock(ownMutex_);
    return ownOutputs_.contains(key);
}

// ---- jobs ----

PreparedJob QueueRunner::prepare(const QueueItem &item) const {
    JobSpec spec;
    spec.inputPath = item.inputURL.toLocalFile();
    spec.outputPath = item.outputURL.toLocalFile();
    spec.strength = item.strength;
    spec.windowSize = item.windowSize;
    spec.spatialStrength = item.spatialStrength;
    spec.useML = item.useML;
    spec.startFrame = item.startFrame;
    spec.endFrame = item.endFrame;
    spec.outputFormat = item.outputFormat;
    // replaceExisting is not part of the spec; both callers hand it to claim() themselves.
    return host_.prepareJob(spec);
}

void QueueRunner::claim(const QUuid &id, PreparedJob &job, bool replaceExisting) {
    const QString wanted = QString::fromStdString(job.outputPath);
    const QString path = host_.outputClaims().claim(wanted, replaceExisting);
    writing_.insert(id, path);
    // The job is started from this record and not from the row, so both must get the claimed name.
    // If "clip_denoised.mov" is taken, the job and the row both change to "clip_denoised_2.mov".
    job.outputPath = path.toStdString();
    if (path == wanted) return;
    // The row names the output the job really writes.
    QList<QueueItem> queue = host_.queue();
    for (QueueItem &item : queue)
        if (item.id == id) item.outputURL = QUrl::fromLocalFile(path);
    host_.setQueue(queue);
}

void QueueRunner::release(const QUuid &id) {
    const auto it = writing_.constFind(id);
    // A second call for the same id does nothing. That is needed because the finished handler in
    // launch() and finishParallelItem() both release a parallel item.
    if (it == writing_.constEnd()) return;
    host_.outputClaims().release(*it);
    writing_.erase(it);
}

EngineJob *QueueRunner::launch(const QUuid &id, PreparedJob job,
                               std::function<void(int, const QString &)> onFinished) {
    // The core stages the output beside its name and settles it by how the
    // run ends (a stopped run's frames under a name of their own, recorded
    // when the job ends); the watched folder must not take any of it back in.
    {
        // Recorded before the job starts, so isOwnOutput() already knows the name when the file
        // first appears.
        std::lock_guard<std::mutex> lock(ownMutex_);
        ownOutputs_.insert(outputKey(QString::fromStdString(job.outputPath)));
    }
    EngineJob *handle = host_.startJob(host_.coreRunWork(std::move(job)), JobPool::Lane::Core);
    jobs_.insert(id, handle);
    connect(handle, &EngineJob::polled, this, [this, id, handle](std::int32_t c, std::int32_t t) {
        setStatus(id, QueueItemStatus::processing(RunTexts::runProgress(*handle->progress(), c, t)),
                  true);
    });
    connect(
        handle, &EngineJob::finished, this,
        [this, id, handle, done = std::move(onFinished)](int r) {
            // If the same item has been launched again, the map holds the newer job, and that
            // entry must stay.
            if (jobs_.value(id) == handle) jobs_.remove(id);
            // Comes before done(), which may go on to claim the next item's output; by then the
            // name of a job that wrote nothing is free again.
            release(id);
            if (const std::string &kept = handle->progress()->report.output_path; !kept.empty()) {
                {
                    std::lock_guard<std::mutex> lock(ownMutex_);
                    ownOutputs_.insert(outputKey(QString::fromStdString(kept)));
                }
                // A finished row names the file it wrote, wherever the core
                // had to put it.
                if (r == DENOISE_OK) {
                    QList<QueueItem> queue = host_.queue();
                    for (QueueItem &item : queue)
                        if (item.id == id)
                            item.outputURL = QUrl::fromLocalFile(QString::fromStdString(kept));
                    host_.setQueue(queue);
                }
            }
            QString replaced;
            if (r == DENOISE_OK) {
                replaced = QString::fromStdString(
                    denoise_replaced_frames_text(handle->progress()->report));
                // The item's row says it too, but the row goes with the queue.
                if (!replaced.isEmpty())
                    if (const std::optional<QueueItem> item = find(id))
                        host_.logger().logError(
                            QStringLiteral("Queue item finished with replaced frames: %1 \u2014 %2")
                                .arg(replaced, fileNameOf(item->inputURL)),
                            ErrorLogger::sourceId(__FILE__), __LINE__);
            }
            // A failed row says why in the run's own words where the run
            // recorded them ("cannot open input ..."), like the window's
            // error screen.
            done(r, r == DENOISE_OK ? replaced
                                    : RunTexts::failureMessage(r, handle->progress()->error));
        });
    return handle;
}

void QueueRunner::cancelItem(const QUuid &id) {
    if (EngineJob *job = jobs_.value(id)) {
        // A running job is only asked to stop here; its row changes when the finished signal
        // arrives.
        job->cancel();
        return;
    }
    for (qsizetype i = 0; i < waiting_.size(); ++i) {
        if (waiting_[i].id != id) continue;
        // Taken out before finishParallelItem(), which calls startWaiting() and could otherwise
        // launch the item just cancelled.
        waiting_.removeAt(i);
        finishParallelItem(id, DENOISE_CANCELLED);
        return;
    }
}

void QueueRunner::cancelAll() {
    for (const QPointer<EngineJob> &job : jobs_)
        if (job) job->cancel();
    // The list is emptied first because each finishParallelItem() call ends in startWaiting(),
    // which would launch entries still waiting.
    const QList<Waiting> waiting = std::exchange(waiting_, {});
    for (const Waiting &w : waiting) finishParallelItem(w.id, DENOISE_CANCELLED);
}

void QueueRunner::abandon() {
    abandoned_->store(true);
    // With a new number, the end of the running sequential job no longer passes the test in
    // startNext(), so no further item starts. Its row is still updated.
    ++chain_;
    waiting_.clear();
    for (const QPointer<EngineJob> &job : jobs_)
        if (job) job->cancel();
}

// ---- sequential run ----

void QueueRunner::processQueue() {
    if (!host_.isQueueRunning() || abandoned_->load()) return;
    if (parallel_) {
        // The request is not lost: startWaiting() sees the flag when the parallel run ends and
        // goes on one item at a time.
        resumeAfterParallel_ = true;
        return;
    }
    // A chain whose job is still working goes on by itself when the job ends.
    if (chainJob_ && chainJob_->isRunning() && !chainJob_->isCancelRequested()) return;
    // Raising the number retires the earlier chain. If the job of chain 3 is being cancelled,
    // chain 4 starts at once, and when the old job ends, startNext(3) finds that 3 is not current
    // and returns.
    startNext(++chain_);
}

void QueueRunner::startNext(std::uint64_t chain) {
    // Every path through the body returns, so the condition works as a guard that is tested once
    // per call.
    while (chain == chain_ && host_.isQueueRunning()) {
        const QList<QueueItem> queue = host_.queue();
        const auto next = std::find_if(queue.cbegin(), queue.cend(), [](const QueueItem &item) {
            return item.status.is(QueueItemStatus::Kind::Pending);
        });
        if (next == queue.cend()) {
            chainJob_ = nullptr;
            host_.setQueueRunning(false);
            int done = 0;
            int failed = 0;
            int replaced = 0;
            // Counts the whole list, including rows left from earlier runs. Three done, one of
            // them with replaced frames, and one failed are reported as not successful, 3 done,
            // with the text for one item.
            for (const QueueItem &item : queue) {
                if (item.status.is(QueueItemStatus::Kind::Done)) {
                    ++done;
                    if (!item.status.message.isEmpty()) ++replaced;
                }
                if (item.status.is(QueueItemStatus::Kind::Failed)) ++failed;
            }
            if (done || failed)
                host_.notifyCompletion(failed == 0, QStringLiteral("Queue"), done,
                                       replacedItemsText(replaced));
            return;
        }
        const QUuid id = next->id;
        PreparedJob job = prepare(*next);  // the session's settings of this moment
        setStatus(id, startingStatus());
        // next points into the local copy of the queue, so it is still valid after setStatus() has
        // replaced the host's list.
        claim(id, job, next->replaceExisting);
        chainJob_ = launch(id, std::move(job), [this, chain, id](int r, const QString &text) {
            finishChainItem(chain, id, r, text);
        });
        return;
    }
}

void QueueRunner::finishChainItem(std::uint64_t chain, const QUuid &id, int result,
                                  const QString &text) {
    // Set before startNext(), whose final count would otherwise miss the last item. An outdated
    // chain still sets its row; only starting the next item depends on the number.
    setStatus(id,
              result == DENOISE_OK ? QueueItemStatus::done(text) : QueueItemStatus::failed(text));
    startNext(chain);
}

// ---- all-at-once run ----

void QueueRunner::processQueueConcurrently() {
    if (host_.isQueueRunning() || parallel_ || abandoned_->load()) return;
    host_.setQueueRunning(true);
    // The ids are collected first because the loop below replaces the host's queue while it works
    // through them.
    QList<QUuid> ids;
    for (const QueueItem &item : host_.queue())
        if (item.status.is(QueueItemStatus::Kind::Pending)) ids.append(item.id);
    if (ids.isEmpty()) {
        host_.setQueueRunning(false);
        return;
    }
    parallel_ = true;
    resumeAfterParallel_ = false;
    for (const QUuid &id : ids) {
        const std::optional<QueueItem> item = find(id);
        if (!item) continue;
        PreparedJob job = prepare(*item);
        setStatus(id, startingStatus());
        claim(id, job, item->replaceExisting);
        // Every item is prepared and claimed before any starts, so all share the settings of this
        // moment and have distinct names. Rows show as processing even while their jobs wait here.
        waiting_.append(Waiting{id, std::move(job)});
    }
    startWaiting();
}

void QueueRunner::startWaiting() {
    int running = 0;
    for (auto it = jobs_.cbegin(); it != jobs_.cend(); ++it)
        if (*it && (*it)->isRunning()) ++running;
    while (parallel_ && running < kParallelLimit && !waiting_.isEmpty()) {
        Waiting w = waiting_.takeFirst();
        if (!find(w.id)) {  // removed from the list before its turn
            release(w.id);
            continue;
        }
        const QUuid id = w.id;
        launch(id, std::move(w.job),
               [this, id](int r, const QString &text) { finishParallelItem(id, r, text); });
        ++running;
    }
    if (parallel_ && waiting_.isEmpty() && running == 0) {
        // Cleared before anything else, so that further startWaiting() calls, such as those from
        // the loop in cancelAll(), do not end the same run twice.
        parallel_ = false;
        if (std::exchange(resumeAfterParallel_, false) && host_.isQueueRunning()) {
            emit parallelRunEnded();
            // Items still pending, such as those added during the parallel run, are now worked off
            // one by one under a new chain number.
            startNext(++chain_);
            return;
        }
        // No completion notice is sent on this path; notifyCompletion() is called only from
        // startNext().
        host_.setQueueRunning(false);
        emit parallelRunEnded();
    }
}

void QueueRunner::finishParallelItem(const QUuid &id, int result, const QString &text) {
    // An item cancelled while waiting never had a job whose finished handler could release its
    // name, so it is released here.
    release(id);
    if (result == DENOISE_OK) {
        setStatus(id, QueueItemStatus::done(text));
    } else {
        // Items cancelled before launch arrive without a text, so the message is made from the
        // result code.
        const QString message = text.isEmpty() ? RunTexts::errorMessage(result) : text;
        failParallelItem(
            id, message,
            QStringLiteral("Queue item failed (code %1): %2").arg(result).arg(message));
    }
    // Reached after failures too, so one failed item does not hold up the rest, and the last one
    // to finish closes the run.
    startWaiting();
}

void QueueRunner::failParallelItem(const QUuid &id, const QString &message, const QString &detail) {
    const std::optional<QueueItem> item = find(id);
    // An item removed from the list meanwhile has no row to mark, and its failure is not logged
    // either.
    if (!item) return;
    host_.logger().logError(detail + QStringLiteral(" \u2014 ") + fileNameOf(item->inputURL),
                            ErrorLogger::sourceId(__FILE__), __LINE__);
    setStatus(id, QueueItemStatus::failed(message));
}
