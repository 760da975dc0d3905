// A snapshot store in memory that records what the session asks of it.
#pragma once

#include <vector>

#include "app/workspace/model/SnapshotStore.h"

class FakeSnapshotStore : public SnapshotStore {
  public:
    std::vector<SessionSnapshot> saved;
    std::vector<std::string> deleted;

    void save(const SessionSnapshot &s) override { saved.push_back(s); }
    void deleteSnapshot(const std::string &id) override { deleted.push_back(id); }
    std::vector<SessionSnapshot> loadAll() override { return saved; }
    void deleteAll() override { saved.clear(); }
};
