// Where session snapshots are kept: one file per open tab, offered again at
// the next start. The workspace saves through this interface; the shell's
// SessionPersistenceManager keeps the files. No operation reports a failure:
// a snapshot that cannot be written is simply not there next time.
#pragma once

#include <string>
#include <vector>

#include "app/workspace/model/SessionSnapshot.h"

class SnapshotStore {
  public:
    virtual ~SnapshotStore() = default;

    // Writes (or replaces) the snapshot's file. Ids that are not UUID text
    // are refused.
    virtual void save(const SessionSnapshot &snapshot) = 0;
    // Removes the file of that id; a missing file is no error.
    virtual void deleteSnapshot(const std::string &id) = 0;
    // Every readable snapshot, newest first; unreadable files are skipped.
    virtual std::vector<SessionSnapshot> loadAll() = 0;
    // Removes every snapshot file, readable or not.
    virtual void deleteAll() = 0;
};
