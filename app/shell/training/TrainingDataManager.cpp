/*
 * Collects accepted patches in memory, writes them out as batch files and lists each file with its
 * status in a JSON manifest. Patches pass from addPatch() to the queue's thread, where
 * addPatchOnQueue() filters them and writeBatch() saves them when enough have gathered or flush()
 * asks for it. Changes to the batch in memory and to the manifest are made in tasks on that one
 * queue, so they need no lock. After each written batch, enforceStorageLimit() deletes files until
 * the folder's listed batches fit the cap.
 */
#include "app/shell/training/TrainingDataManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "app/shell/training/TrainingBatchFile.h"
#include "core/formats/io/log_sink.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr std::uint16_t kClipLow = 64;
constexpr std::uint16_t kClipHigh = 65456;

// Samples are stored low byte first: the bytes 0x40, 0x00 give 64.
std::uint16_t sampleAt(const std::vector<std::uint8_t> &plane, std::size_t i) {
    return std::uint16_t(plane[2 * i] | (plane[2 * i + 1] << 8));
}

// The manifest as a list of entries; anything unusable reads as empty.
Json readManifest(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return Json::array();
    const QByteArray bytes = f.readAll();
    Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_array()) return Json::array();
    // The other functions look up keys in each entry without checking its type, so a single entry
    // of another kind makes the whole list unusable.
    for (const auto &e : j)
        if (!e.is_object()) return Json::array();
    return j;
}

// Written to a temporary file that then replaces the manifest, so a reader
// or a crash never sees half a list.
void writeManifest(const QString &path, const Json &list) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    std::string text;
    try {
        // dump() throws on text that is not valid UTF-8; the manifest on disk then stays as it
        // was.
        text = list.dump(2);
    } catch (const Json::exception &) {
        return;
    }
    f.write(text.data(), qint64(text.size()));
    f.commit();
}

// The entry's file name when it has the form this store writes.
std::optional<QString> entryName(const Json &entry) {
    // The name is joined to the storage folder and may be deleted there, so the check on its form
    // keeps out names with path separators that would lead elsewhere.
    auto it = entry.find("filename");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    QString name = QString::fromStdString(it->get<std::string>());
    if (!TrainingDataManager::isBatchFileName(name)) return std::nullopt;
    return name;
}

bool hasStatus(const Json &entry, const char *status) {
    auto it = entry.find("status");
    return it != entry.end() && it->is_string() && it->get<std::string>() == status;
}

}  // namespace

TrainingDataManager::TrainingDataManager(QString storageDir, TrainingSettings &settings,
                                         qint64 maxStorageBytes)
    : storageDir_(std::move(storageDir)),
      settings_(settings),
      maxStorageBytes_(maxStorageBytes),
      queue_(std::make_unique<SerialQueue>("com.calmgrain.training-data")) {
    QDir().mkpath(storageDir_);
}

TrainingDataManager::~TrainingDataManager() {
    close();
}

void TrainingDataManager::close() {
    // Destroying the queue runs the tasks still waiting and joins its thread, so no task outlives
    // the members it uses. Afterwards post() drops new tasks and waitUntilIdle() returns at once.
    queue_.reset();
}

void TrainingDataManager::post(std::function<void()> task) {
    if (queue_) queue_->post(std::move(task));
}

void TrainingDataManager::setBatchWrittenHook(std::function<void()> hook) {
    // The hook runs on the queue's thread and is stored without a lock, so it has to be set before
    // the first patch is added.
    batchWritten_ = std::move(hook);
}

QString TrainingDataManager::manifestPath() const {
    return storageDir_ + "/manifest.json";
}

bool TrainingDataManager::isBatchFileName(const QString &name) {
    static const QRegularExpression form("^batch_[0-9A-F]{8}-[0-9A-F]{3}\\.cgpatch$");
    return form.match(name).hasMatch();
}

// Refuses patches whose planes do not match their size or that carry little to learn from: too
// many samples at the two clip values, planes nearly equal, or a noisy plane of one value. For 256
// x 256 there are 65,536 samples, so more than 655 clipped in either plane or more than 62,259
// equal ones refuse it. Below 100 samples the clip limit rounds down to 0.
bool TrainingDataManager::isAcceptablePatch(const TrainingPatch &p) {
    if (p.patchW < 1 || p.patchH < 1) return false;
    const std::uint64_t n = std::uint64_t(p.patchW) * std::uint64_t(p.patchH);
    // The remainder is tested separately, since halving would hide an odd last byte.
    if (p.noisyData.size() / 2 != n || p.noisyData.size() % 2 != 0) return false;
    if (p.denoisedData.size() != p.noisyData.size()) return false;
    std::uint64_t clipN = 0, clipD = 0, same = 0;
    bool constant = true;
    const std::uint16_t first = sampleAt(p.noisyData, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t a = sampleAt(p.noisyData, i), b = sampleAt(p.denoisedData, i);
        clipN += a == kClipLow || a == kClipHigh;
        clipD += b == kClipLow || b == kClipHigh;
        same += a == b;
        constant = constant && a == first;
    }
    if (clipN > n / 100 || clipD > n / 100) return false;
    if (same > n * 95 / 100) return false;
    return !constant;
}

void TrainingDataManager::addPatch(TrainingPatch patch) {
    post([this, p = std::move(patch)]() mutable { addPatchOnQueue(std::move(p)); });
}

void TrainingDataManager::addPatchOnQueue(TrainingPatch patch) {
    // Asked when the task runs, not when the patch was posted, so patches still waiting when
    // consent is withdrawn are dropped.
    if (!settings_.consent()) return;
    // A value that would not fit its field in the batch file is refused
    // here, so the rest of the batch is kept.
    if (!isAcceptablePatch(patch) || !TrainingBatchFile::fitsRecord(patch)) return;
    currentBatch_.push_back(std::move(patch));
    if (currentBatch_.size() >= kBatchThreshold) writeBatch();
}

void TrainingDataManager::flush() {
    post([this] {
        if (!currentBatch_.empty()) writeBatch();
    });
}

void TrainingDataManager::writeBatch() {
    if (currentBatch_.empty()) return;
    std::vector<TrainingPatch> patches;
    // Emptied before anything can fail: a return further down loses these patches instead of
    // trying them again with the next batch.
    patches.swap(currentBatch_);
    if (!settings_.consent()) return;  // withdrawn since they were accepted

    // The first 12 characters of a UUID are 8 hex digits, a dash and 3 more, as in
    // batch_1A2B3C4D-5E6.cgpatch. isBatchFileName() expects this form in upper case, so the two
    // must change together.
    const QString name = "batch_" +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(12) +
                         ".cgpatch";
    const QString path = storageDir_ + "/" + name;
    auto bytes = TrainingBatchFile::serializeBatch(patches);
    QString error;
    if (!bytes) {
        error = "the patches do not fit the batch format";
    } else {
        // Without a successful commit() no file appears under the final name.
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(reinterpret_cast<const char *>(bytes->data()), qint64(bytes->size())) !=
                qint64(bytes->size()) ||
            !f.commit())
            error = f.errorString();
    }
    if (!error.isEmpty()) {
        CG_LOG_WARNING("TrainingDataManager: batch write failed: %s", error.toUtf8().constData());
        return;
    }
    const auto count = qint64(patches.size());
    settings_.addContributed(count);
    // Listed only after the file is complete, so an entry never names a half-written batch.
    appendManifestEntry(name, count, "pending");
    CG_LOG_INFO("TrainingDataManager: wrote batch %s — %lld patches, %lld KB",
                name.toUtf8().constData(), static_cast<long long>(count),
                static_cast<long long>(bytes->size() / 1024));
    // Called after the manifest is written, so a hook that asks for pendingBatches() can find the
    // new file.
    if (batchWritten_) batchWritten_();
    enforceStorageLimit();
}

void TrainingDataManager::appendManifestEntry(const QString &name, qint64 patchCount,
                                              const QString &status) {
    Json list = readManifest(manifestPath());
    Json entry = Json::object();
    entry["filename"] = name.toStdString();
    entry["patch_count"] = patchCount;
    entry["status"] = status.toStdString();
    entry["created_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    list.push_back(std::move(entry));
    writeManifest(manifestPath(), list);
}

void TrainingDataManager::markUploaded(const QString &name) {
    // Only the status changes here. The file stays until enforceStorageLimit() needs the room.
    post([this, name] {
        Json list = readManifest(manifestPath());
        const std::string wanted = name.toStdString();
        for (auto &e : list) {
            if (e.empty()) continue;
            auto it = e.find("filename");
            if (it != e.end() && it->is_string() && it->get<std::string>() == wanted)
                e["status"] = "uploaded";
        }
        writeManifest(manifestPath(), list);
    });
}

// Reads the manifest directly instead of going through the queue. Entries are appended as batches
// are written, so the oldest come first; those whose file is gone are skipped.
QStringList TrainingDataManager::pendingBatches() const {
    QStringList out;
    for (const auto &e : readManifest(manifestPath())) {
        if (!hasStatus(e, "pending")) continue;
        auto name = entryName(e);
        if (!name) continue;
        const QString path = storageDir_ + "/" + *name;
        if (QFileInfo(path).isFile()) out.append(path);
    }
    return out;
}

qint64 TrainingDataManager::pendingStorageBytes() const {
    qint64 total = 0;
    // Uploaded files still on disk are left out, whereas enforceStorageLimit() counts them too.
    for (const auto &path : pendingBatches()) total += QFileInfo(path).size();
    return total;
}

void TrainingDataManager::enforceStorageLimit() {
    Json list = readManifest(manifestPath());
    // Sizes of the entries whose file is there, by position in the list.
    std::vector<qint64> size(list.size(), -1);
    qint64 total = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto name = entryName(list[i]);
        if (!name) continue;
        QFileInfo info(storageDir_ + "/" + *name);
        if (!info.isFile()) continue;
        size[i] = info.size();
        total += size[i];
    }
    if (total <= maxStorageBytes_) return;

    // With a cap of 100 and sizes of 40 uploaded, 50 pending and 30 uploaded, the total is 120.
    // The last entry goes first, which leaves 90, and the pending batch is not touched.
    std::vector<bool> drop(list.size(), false);
    // Only for entries with a size of 0 or more: they have passed entryName(), so its result can
    // be dereferenced.
    auto remove = [&](std::size_t i) {
        QFile::remove(storageDir_ + "/" + *entryName(list[i]));
        total -= size[i];
        drop[i] = true;
    };
    // Uploaded batches go first, the most recently written first.
    for (std::size_t k = list.size(); k-- > 0 && total > maxStorageBytes_;)
        if (size[k] >= 0 && hasStatus(list[k], "uploaded")) remove(k);
    // While the service is unreachable pending batches pile up; past the cap
    // the oldest of them go, so the folder cannot grow without bound.
    for (std::size_t k = 0; k < list.size() && total > maxStorageBytes_; ++k)
        if (size[k] >= 0 && !drop[k] && hasStatus(list[k], "pending")) {
            CG_LOG_WARNING("TrainingDataManager: storage full, dropped pending batch %s",
                           entryName(list[k])->toUtf8().constData());
            remove(k);
        }
    // Entries whose file was missing were never marked, so they stay in the list.
    Json kept = Json::array();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(list[i]));
    writeManifest(manifestPath(), kept);
}

void TrainingDataManager::deleteAllLocalData() {
    // Queued like the writes, so batches posted earlier are finished and then deleted. The
    // manifest lies in the same folder and goes with it; the next read gives an empty list.
    post([this] {
        currentBatch_.clear();
        QDir(storageDir_).removeRecursively();
        // The folder is made again at once, since later batch writes expect it to exist.
        QDir().mkpath(storageDir_);
        CG_LOG_INFO("TrainingDataManager: all local training data deleted");
    });
}

void TrainingDataManager::waitUntilIdle() {
    if (queue_) queue_->waitUntilIdle();
}
