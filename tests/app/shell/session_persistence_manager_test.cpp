/*
 * Tests the folder store of session snapshots on real files in a temporary directory: what loading
 * accepts and in which order, what saving replaces or refuses, and what the deletions touch. Some
 * tests go through save; others write encoded snapshots under file names of their own, to set up
 * folders that save would not produce. Results are mostly compared as lists of ids, which checks
 * membership and order at once.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "app/shell/SessionPersistenceManager.h"

using namespace std::chrono;
using Json = nlohmann::ordered_json;

namespace {

// A complete snapshot in which only the id and the time vary; a test changes single fields from
// there.
SessionSnapshot snapshot(const std::string &id, sys_seconds when) {
    SessionSnapshot s;
    s.id = id;
    s.label = "New Session";
    s.formatColorHex = "808080";
    s.inputPath = "/clips/a.mov";
    s.strength = 1.0f;
    s.windowSize = 9;
    s.presetName = "Custom";
    s.timestamp = when;
    return s;
}

// The ids rise in name order, so a tie in time has a predictable listing order.
const std::string kA = "0A000000-0000-4000-8000-000000000001";
const std::string kB = "0B000000-0000-4000-8000-000000000002";
const std::string kC = "0C000000-0000-4000-8000-000000000003";
const sys_seconds kT0 = sys_days{2026y / 12 / 14} + 10h;

// ASSERT needs a function returning void, and a failure leaves only this helper. The text is on
// disk on return, since f closes as it goes out of scope.
void writeText(const QString &path, const std::string &text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), qint64(text.size()));
}

std::vector<std::string> ids(const std::vector<SessionSnapshot> &list) {
    std::vector<std::string> out;
    for (const auto &s : list) out.push_back(s.id);
    return out;
}

}  // namespace

TEST(SessionPersistenceManager, SkipsUnreadableFilesAndDeletesOnlyJson) {
    QTemporaryDir tmp;
    SessionPersistenceManager store(tmp.path() + "/Calmgrain/Sessions");
    const QString dir = store.sessionsDir();
    ASSERT_TRUE(QFileInfo(dir).isDir());

    Json valid = Json::parse(*encodeSessionSnapshot(snapshot(kA, kT0 + 5s)));
    // Carries the same id as the valid file, so if it were accepted kA would be listed twice.
    Json withoutHub = valid;
    withoutHub.erase("showHub");
    Json nullInput = Json::parse(*encodeSessionSnapshot(snapshot(kB, kT0)));
    // A null path means no path rather than a damaged file: kB still loads, with inputPath unset.
    nullInput["inputPath"] = nullptr;
    writeText(dir + "/1.json", valid.dump(2));
    writeText(dir + "/2.json", withoutHub.dump(2));
    writeText(dir + "/3.json", nullInput.dump(2));
    // The suffix is matched by case: this file is not loaded, so kC is missing below, and
    // deleteAll leaves it in place.
    writeText(dir + "/4.JSON", Json::parse(*encodeSessionSnapshot(snapshot(kC, kT0))).dump(2));
    writeText(dir + "/notes.txt", "keep");

    auto all = store.loadAll();
    // kA is 5 seconds later than kB and so comes first.
    ASSERT_EQ(ids(all), (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(all[0].inputPath, "/clips/a.mov");
    EXPECT_FALSE(all[1].inputPath);

    store.deleteAll();
    EXPECT_EQ(QDir(dir).entryList(QDir::Files, QDir::Name), (QStringList{"4.JSON", "notes.txt"}));
}

// Files that never end are never read at start (on the main thread): a named
// pipe, a link to an endless device, a link to a snapshot elsewhere and a
// file far too large to be one are passed over; a real snapshot beside them
// loads.
TEST(SessionPersistenceManager, FilesThatNeverEndAreNotRead) {
    QTemporaryDir tmp;
    SessionPersistenceManager store(tmp.path() + "/Sessions");
    const QString dir = store.sessionsDir();
    const std::string text = *encodeSessionSnapshot(snapshot(kA, kT0));
    writeText(dir + "/a.json", text);
    writeText(tmp.path() + "/elsewhere.json", *encodeSessionSnapshot(snapshot(kB, kT0)));
    // Opening a pipe to read normally blocks until a writer appears, and none does here, so a read
    // would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir + "/pipe.json").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link("/dev/zero", dir + "/zero.json"));
    ASSERT_TRUE(QFile::link(tmp.path() + "/elsewhere.json", dir + "/link.json"));
    // JSON allows trailing spaces, so the text is still a valid snapshot and its size of over 5
    // MiB is what rules it out.
    writeText(dir + "/huge.json", text + std::string(5 << 20, ' '));
    const auto all = store.loadAll();
    EXPECT_EQ(ids(all), std::vector<std::string>{kA});
}

TEST(SessionPersistenceManager, SaveReplacesDeleteRemovesAndOrderIsNewestFirst) {
    QTemporaryDir tmp;
    SessionPersistenceManager store(tmp.path() + "/Sessions");
    // Saved as C, A, B but expected as A, B, C, so the order cannot come from the order of saving.
    store.save(snapshot(kC, kT0));
    store.save(snapshot(kA, kT0 + 1s));
    store.save(snapshot(kB, kT0 + 1s));
    // Later in another second comes first; within one second, listing order.
    EXPECT_EQ(ids(store.loadAll()), (std::vector<std::string>{kA, kB, kC}));

    // The same id with a later time: kC moves from last to first while the folder still holds 3
    // files.
    SessionSnapshot again = snapshot(kC, kT0 + 2s);
    again.label = "Renamed";
    store.save(again);
    auto all = store.loadAll();
    EXPECT_EQ(ids(all), (std::vector<std::string>{kC, kA, kB}));
    EXPECT_EQ(all[0].label, "Renamed");
    EXPECT_EQ(QDir(store.sessionsDir()).entryList(QDir::Files).size(), 3);

    store.deleteSnapshot(kC);
    store.deleteSnapshot(kC);  // nothing left to remove: no effect
    EXPECT_EQ(ids(store.loadAll()), (std::vector<std::string>{kA, kB}));
}

TEST(SessionPersistenceManager, IdsThatAreNotUuidsNeverBecomePaths) {
    QTemporaryDir tmp;
    SessionPersistenceManager store(tmp.path() + "/a/Sessions");
    writeText(tmp.path() + "/a/victim.json", "{}");
    // Joined to the folder, "../victim" would name the file just written, and "../../x" one in the
    // temporary root.
    for (const char *id : {"../victim", "../../x", "", "A/B", "not-a-uuid"}) {
        store.save(snapshot(id, kT0));
        store.deleteSnapshot(id);
    }
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + "/a/victim.json"));
    // A count of one also shows that save put no new file beside the victim.
    EXPECT_TRUE(QDir(tmp.path() + "/a").entryList({"*.json"}, QDir::Files).size() == 1);
    EXPECT_TRUE(QDir(store.sessionsDir()).entryList(QDir::Files).isEmpty());
}

TEST(SessionPersistenceManager, RemovedFolderMeansNothingSavedAndNothingLoaded) {
    QTemporaryDir tmp;
    SessionPersistenceManager store(tmp.path() + "/Sessions");
    // The constructor creates the folder, so it has to be removed afterwards; save must not bring
    // it back.
    ASSERT_TRUE(QDir(store.sessionsDir()).removeRecursively());
    store.save(snapshot(kA, kT0));
    EXPECT_FALSE(QFileInfo::exists(store.sessionsDir()));
    EXPECT_TRUE(store.loadAll().empty());
    store.deleteAll();  // no error either
}

TEST(SessionPersistenceManager, SnapshotThatCannotBeEncodedIsNotWritten) {
    QTemporaryDir tmp;
    SessionPersistenceManager store(tmp.path() + "/Sessions");
    store.save(snapshot(kA, kT0));
    SessionSnapshot bad = snapshot(kA, kT0 + 9s);
    // JSON has no way to write NaN, so this snapshot has no encoding. It shares kA's id, so a
    // write would have replaced the good file.
    bad.strength = std::numeric_limits<float>::quiet_NaN();
    store.save(bad);  // the earlier file stays as it was
    auto all = store.loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].timestamp, kT0);
}
