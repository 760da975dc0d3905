#include "app/shell/SessionPersistenceManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/AppPaths.h"
#include "core/formats/io/file_io.h"

SessionPersistenceManager::SessionPersistenceManager(QString sessionsDir)
    : sessionsDir_(std::move(sessionsDir)) {
    QDir().mkpath(sessionsDir_);
}

SessionPersistenceManager &SessionPersistenceManager::shared() {
    static auto *instance = new SessionPersistenceManager(AppPaths::sessionsDir());
    return *instance;
}

void SessionPersistenceManager::save(const SessionSnapshot &snapshot) {
    if (!isUuidText(snapshot.id)) return;
    auto text = encodeSessionSnapshot(snapshot);
    if (!text) return;
    // The new file takes the old one's place in one step, so a crash leaves
    // either snapshot whole.
    QSaveFile f(sessionsDir_ + "/" + QString::fromStdString(snapshot.id) + ".json");
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(text->data(), qint64(text->size()));
    f.commit();
}

void SessionPersistenceManager::deleteSnapshot(const std::string &id) {
    if (!isUuidText(id)) return;
    QFile::remove(sessionsDir_ + "/" + QString::fromStdString(id) + ".json");
}

QStringList SessionPersistenceManager::snapshotFiles() const {
    QStringList out;
    const QDir dir(sessionsDir_);
    if (!dir.exists()) return out;
    const auto entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &e : entries)
        if (e.suffix() == QLatin1String("json")) out.append(e.filePath());
    return out;
}

namespace {

// Far more than any session's snapshot, a few kilobytes.
constexpr std::uint64_t kMaxSnapshotBytes = std::uint64_t{4} << 20;

// A snapshot file's bytes: only a regular file of at most kMaxSnapshotBytes,
// never through a link, so a named pipe or a link to a device never holds up
// the start, which reads the snapshots on the main thread.
std::optional<std::string> readSnapshotFile(const QString &path) {
    std::vector<std::uint8_t> bytes;
    if (!read_whole_file(QFile::encodeName(path).toStdString(), &bytes, kMaxSnapshotBytes,
                         /*follow_links=*/false))
        return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::vector<SessionSnapshot> SessionPersistenceManager::loadAll() {
    std::vector<SessionSnapshot> out;
    for (const QString &path : snapshotFiles()) {
        const std::optional<std::string> bytes = readSnapshotFile(path);
        if (!bytes) continue;
        if (auto s = decodeSessionSnapshot(*bytes)) out.push_back(std::move(*s));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto &a, const auto &b) { return a.timestamp > b.timestamp; });
    return out;
}

void SessionPersistenceManager::deleteAll() {
    for (const QString &path : snapshotFiles()) QFile::remove(path);
}
