#include "app/shell/SessionPersistenceManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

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

std::vector<SessionSnapshot> SessionPersistenceManager::loadAll() {
    std::vector<SessionSnapshot> out;
    for (const QString &path : snapshotFiles()) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        if (auto s = decodeSessionSnapshot(std::string_view(bytes.constData(), bytes.size())))
            out.push_back(std::move(*s));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        return a.timestamp > b.timestamp;
    });
    return out;
}

void SessionPersistenceManager::deleteAll() {
    for (const QString &path : snapshotFiles()) QFile::remove(path);
}
