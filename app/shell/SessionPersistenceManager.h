// The session snapshot files: "<id>.json" directly in the sessions folder,
// one per open tab, offered again at the next start. Everything runs on the
// calling (main) thread and reports nothing: a snapshot that cannot be
// written is simply missing next time, and a file that cannot be read is
// skipped. Ids are accepted only as UUID text, since they become file names.
#pragma once

#include <QString>

#include "app/workspace/model/SnapshotStore.h"

class SessionPersistenceManager : public SnapshotStore {
  public:
    // A store over sessionsDir, made now with its parents (a failure is
    // ignored; the folder is made only here).
    explicit SessionPersistenceManager(QString sessionsDir);

    // The process-wide store over the user's data folder, made on first use.
    static SessionPersistenceManager &shared();

    void save(const SessionSnapshot &snapshot) override;
    void deleteSnapshot(const std::string &id) override;
    std::vector<SessionSnapshot> loadAll() override;
    void deleteAll() override;

    const QString &sessionsDir() const { return sessionsDir_; }

  private:
    QStringList snapshotFiles() const;

    QString sessionsDir_;
};
