#include "app/shell/SessionPersistenceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "app/engine/AppPaths.h"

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
    const auto entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDir::Name);
    for (const QFileInfo &e : entries)
        if (e.suffix() == QLatin1String("json")) out.append(e.filePath());
    return out;
}

namespace {

// Far more than any session's snapshot, a few kilobytes.
constexpr qint64 kMaxSnapshotBytes = qint64{4} << 20;

// A snapshot file's bytes: only a regular file of at most kMaxSnapshotBytes,
// never a link, so a named pipe or a link to a device never holds up the
// start, which reads the snapshots on the main thread.
std::optional<std::string> readSnapshotFile(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSnapshotBytes) {
        std::string buf(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        buf.resize(got);
        bytes = std::move(buf);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::vector<SessionSnapshot> SessionPersistenceManager::loadAll() {
    std::vector<SessionSnapshot> out;
    for (const QString &path : snapshotFiles()) {
        const std::optional<std::string> bytes = readSnapshotFile(path);
        if (!bytes) continue;
        if (auto s = decodeSessionSnapshot(*bytes)) out.push_back(std::move(*s));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        return a.timestamp > b.timestamp;
    });
    return out;
}

void SessionPersistenceManager::deleteAll() {
    for (const QString &path : snapshotFiles()) QFile::remove(path);
}
