/*
 * Runs the training data store against a temporary folder and fake settings, and checks what ends
 * up on disk. Patches go in through addPatch, gather in memory until twenty are held or flush is
 * called, and come out as a batch file plus an entry in a JSON manifest. Some tests prepare the
 * manifest and files by hand to check uploads, listing and the storage cap. Work may still be
 * running when a call returns, so tests call waitUntilIdle before they look at its results. The
 * patch acceptance limits are tested without a store.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>

#include "app/shell/training/TrainingDataManager.h"
#include "tests/app/shell/batch_reader.h"
#include "tests/app/shell/fake_training_settings.h"
#include "tests/app/shell/patch_builder.h"

using namespace testkit;
using Json = nlohmann::json;

namespace {

// A random 16 x 16 patch does not compress: its batch file alone is
// 32 + 40 + 2 x 512 bytes.
constexpr qint64 kSmallBatchBytes = 1096;

// m is declared last and so destroyed first, while the counter its hook writes, the settings and
// the folder still exist. Keep that order when adding members.
struct Store {
    QTemporaryDir dir;
    FakeTrainingSettings settings;
    std::atomic<int> batchesWritten{0};
    std::unique_ptr<TrainingDataManager> m;

    explicit Store(qint64 cap = TrainingDataManager::kMaxStorageBytes) {
        m = std::make_unique<TrainingDataManager>(dir.path() + "/training_data", settings, cap);
        m->setBatchWrittenHook([this] { ++batchesWritten; });
    }
    QString path(const QString &name) const { return m->storageDir() + "/" + name; }
    // A manifest that cannot be opened gives JSON null, whose size is 0, so a size check reports
    // an ordinary test failure; text that is not JSON makes parse throw.
    Json manifest() const {
        QFile f(m->manifestPath());
        if (!f.open(QIODevice::ReadOnly)) return nullptr;
        return Json::parse(f.readAll().toStdString());
    }
    // Returns void because ASSERT_TRUE leaves the function with a plain return. Opening for
    // writing truncates, so the new manifest replaces the old one whole.
    void writeManifest(const Json &j) {
        QFile f(m->manifestPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(j.dump()));
    }
    void makeFile(const QString &name, qint64 size) {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
    }
    QStringList files() const { return QDir(m->storageDir()).entryList(QDir::Files, QDir::Name); }
};

// Every entry gets the same created_at, so in manifests built from these, age can only be told
// from position or name.
Json entry(const std::string &name, const std::string &status) {
    return {{"filename", name},
            {"patch_count", 1},
            {"status", status},
            {"created_at", "2026-12-14T10:00:00Z"}};
}

}  // namespace

TEST(TrainingDataManager, AcceptanceTestLimits) {
    const int n = 256 * 256;
    auto base = random_samples(n, 4);
    // Noisy values that avoid the clip levels; denoised differs everywhere.
    for (auto &s : base)
        if (s == 64 || s == 65456) s = 1000;
    auto shifted = [](std::vector<std::uint16_t> v) {
        for (auto &s : v) s = std::uint16_t(s == 60000 ? 100 : s + 1);
        return v;
    };
    struct Case {
        const char *what;
        std::function<TrainingPatch()> make;
        bool accepted;
    };
    // Alternates the two clip levels: 656 samples are 328 of each, so a refusal shows that both
    // are counted together. In the noisy case the denoised plane is shifted from the edited one,
    // so the planes still differ at every sample.
    auto withClipped = [&](int count, bool inNoisy) {
        auto noisy = base, den = shifted(base);
        for (int i = 0; i < count; ++i) (inNoisy ? noisy : den)[i] = i % 2 ? 64 : 65456;
        if (!inNoisy) return make_patch(noisy, den, 256, 256);
        return make_patch(noisy, shifted(noisy), 256, 256);
    };
    auto withSame = [&](int count) {
        auto den = shifted(base);
        for (int i = 0; i < count; ++i) den[i] = base[i];
        return make_patch(base, den, 256, 256);
    };
    // 1% of 65536 is 655.36, so 655 clipped samples pass and 656 do not; 95% is 62259.2, so 62259
    // unchanged samples pass and 62260 do not. One plane over the clip limit is enough for a
    // refusal.
    const std::vector<Case> cases = {
        {"655 clipped noisy", [&] { return withClipped(655, true); }, true},
        {"656 clipped noisy", [&] { return withClipped(656, true); }, false},
        {"655 clipped denoised", [&] { return withClipped(655, false); }, true},
        {"656 clipped denoised", [&] { return withClipped(656, false); }, false},
        {"62259 unchanged", [&] { return withSame(62259); }, true},
        {"62260 unchanged", [&] { return withSame(62260); }, false},
        {"constant noisy, varying denoised",
         [&] { return make_patch(std::vector<std::uint16_t>(n, 5000), shifted(base), 256, 256); },
         false},
        {"1 x 1", [] { return make_patch({5}, {6}, 1, 1); }, false},
        {"denoised plane shorter",
         [] {
             auto p = make_patch(8, 8);
             p.denoisedData.resize(p.denoisedData.size() - 2);
             return p;
         },
         false},
        {"denoised plane longer",
         [] {
             auto p = make_patch(8, 8);
             p.denoisedData.resize(p.denoisedData.size() + 2);
             return p;
         },
         false},
        {"0 x 5", [] { return make_patch({}, {}, 0, 5); }, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TrainingDataManager::isAcceptablePatch(c.make()), c.accepted) << c.what;
}

TEST(TrainingDataManager, TwentiethPatchWritesABatchAndFlushWritesTheRest) {
    Store s;
    for (int i = 0; i < 19; ++i) s.m->addPatch(make_patch(16, 16, i + 1));
    s.m->addPatch(make_patch({5}, {6}, 1, 1));  // rejected, does not count
    // Without the wait, the folder could be empty just because a write had not finished.
    s.m->waitUntilIdle();
    EXPECT_TRUE(s.files().isEmpty());

    s.m->addPatch(make_patch(16, 16, 99));
    s.m->waitUntilIdle();
    QStringList files = s.files();
    ASSERT_EQ(files.size(), 2);  // the batch and the manifest
    EXPECT_EQ(files.last(), "manifest.json");
    EXPECT_TRUE(TrainingDataManager::isBatchFileName(files.first())) << files.first().toStdString();
    QFile f(s.path(files.first()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    auto batch = read_batch(
        std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size())));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->count, 20);
    EXPECT_EQ(s.settings.contributed, 20);
    EXPECT_EQ(s.batchesWritten, 1);

    Json m = s.manifest();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["filename"], files.first().toStdString());
    EXPECT_EQ(m[0]["patch_count"], 20);
    EXPECT_EQ(m[0]["status"], "pending");
    EXPECT_EQ(m[0]["created_at"].get<std::string>().size(), 20u);  // yyyy-MM-ddTHH:mm:ssZ
    EXPECT_EQ(s.m->pendingBatches(), QStringList{s.path(files.first())});
    EXPECT_EQ(s.m->pendingStorageBytes(), bytes.size());

    s.m->flush();  // nothing left: no file, no hook
    s.m->waitUntilIdle();
    EXPECT_EQ(s.files().size(), 2);
    s.m->addPatch(make_patch(16, 16, 7));
    s.m->flush();
    s.m->waitUntilIdle();
    EXPECT_EQ(s.files().size(), 3);
    EXPECT_EQ(s.settings.contributed, 21);
    EXPECT_EQ(s.manifest().size(), 2u);
    EXPECT_EQ(s.batchesWritten, 2);
}

TEST(TrainingDataManager, ConsentOffStopsCollectionAtOnce) {
    Store s;
    s.settings.consentOn = false;
    // 25 is past the batch size of 20, so only the consent check keeps the folder empty.
    for (int i = 0; i < 25; ++i) s.m->addPatch(make_patch(16, 16, i + 1));
    s.m->flush();
    s.m->waitUntilIdle();
    EXPECT_TRUE(s.files().isEmpty());

    // Patches accepted while consent was on are not written once it is off.
    s.settings.consentOn = true;
    for (int i = 0; i < 5; ++i) s.m->addPatch(make_patch(16, 16, i + 1));
    s.m->waitUntilIdle();
    s.settings.consentOn = false;
    s.m->flush();
    s.m->waitUntilIdle();
    EXPECT_TRUE(s.files().isEmpty());
    EXPECT_EQ(s.settings.contributed, 0);
}

TEST(TrainingDataManager, MarkUploadedChangesEveryMatchingEntryOnly) {
    Store s;
    Json m = Json::array({entry("batch_00000000-001.cgpatch", "pending"),
                          entry("batch_00000000-002.cgpatch", "pending"),
                          entry("batch_00000000-001.cgpatch", "pending"), Json::object()});
    // The duplicate without a status must gain one, while the empty object, which has no filename
    // to match, stays as it is.
    m[2].erase("status");
    s.writeManifest(m);
    s.m->markUploaded("batch_00000000-001.cgpatch");
    s.m->waitUntilIdle();
    Json after = s.manifest();
    EXPECT_EQ(after[0]["status"], "uploaded");
    EXPECT_EQ(after[1]["status"], "pending");
    EXPECT_EQ(after[2]["status"], "uploaded");
    EXPECT_EQ(after[3], Json::object());

    s.m->markUploaded("batch_FFFFFFFF-FFF.cgpatch");
    s.m->waitUntilIdle();
    EXPECT_EQ(s.manifest(), after);
}

TEST(TrainingDataManager, PendingBatchesTrustOnlyNamesOfTheStoresForm) {
    Store s;
    s.makeFile("batch_0000000A-001.cgpatch", 10);
    s.makeFile("batch_0000000A-003.cgpatch", 30);
    s.makeFile("batch_0000000A-004.cgpatch", 40);
    // The file exists, so its two pending entries can only be dropped for the form of their names;
    // the one with ../ leads to the same file.
    s.makeFile("secret.txt", 50);
    s.writeManifest(Json::array({
        entry("batch_0000000A-003.cgpatch", "pending"),
        entry("batch_0000000A-001.cgpatch", "pending"),
        entry("batch_0000000A-002.cgpatch", "pending"),   // file missing
        entry("batch_0000000A-004.cgpatch", "uploaded"),  // not pending
        entry("../training_data/secret.txt", "pending"),
        entry("secret.txt", "pending"),
        {{"filename", 7}, {"status", "pending"}},
        {{"filename", "batch_0000000A-001.cgpatch"}, {"status", 1}},
    }));
    // The order is the manifest's, 003 before 001, and the sizes add up to 30 + 10 = 40. The
    // entries with a number as filename or status are skipped rather than ending the listing with
    // an exception.
    EXPECT_EQ(s.m->pendingBatches(), (QStringList{s.path("batch_0000000A-003.cgpatch"),
                                                  s.path("batch_0000000A-001.cgpatch")}));
    EXPECT_EQ(s.m->pendingStorageBytes(), 40);

    // Broken text, an object instead of an array, and an array of numbers each give an empty list.
    for (const char *bad : {"not json", "{\"a\":1}", "[1, 2]"}) {
        QFile f(s.m->manifestPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bad);
        // QFile buffers writes, and f lives to the end of the loop body, so without this close the
        // manager could read an empty manifest.
        f.close();
        EXPECT_TRUE(s.m->pendingBatches().isEmpty()) << bad;
    }
}

TEST(TrainingDataManager, StorageCapDeletesNewestUploadedThenOldestPending) {
    struct Case {
        const char *what;
        qint64 capOver;  // cap = existing files + the new batch - capOver
        std::vector<std::string> survivors;
    };
    // Existing: u1 (100, uploaded), p1 (200, pending), u2 (300, uploaded),
    // u3 (400, uploaded), p2 (500, pending), then the new pending batch.
    const std::vector<Case> cases = {
        {"exactly at the cap", 0, {"001", "002", "003", "004", "005"}},
        {"one byte over: newest uploaded goes", 1, {"001", "002", "003", "005"}},
        {"400 over: only u3", 400, {"001", "002", "003", "005"}},
        {"401 over: u3 then u2", 401, {"001", "002", "005"}},
        {"all uploaded gone, then oldest pending", 801, {"005"}},
    };
    // Whole files are deleted until the total fits: uploaded ones from the end of the manifest,
    // then pending ones from the start. At 801 over, u3, u2 and u1 free 800 bytes, so one byte is
    // still too many and p1 goes as well.
    for (const auto &c : cases) {
        const qint64 existing = 100 + 200 + 300 + 400 + 500;
        // The manifest is not part of the sum: the first case fills the cap with batches alone and
        // must lose nothing.
        Store s(existing + kSmallBatchBytes - c.capOver);
        const char *status[] = {"uploaded", "pending", "uploaded", "uploaded", "pending"};
        Json m = Json::array();
        for (int i = 0; i < 5; ++i) {
            std::string name = "batch_00000000-00" + std::to_string(i + 1) + ".cgpatch";
            s.makeFile(QString::fromStdString(name), 100 * (i + 1));
            m.push_back(entry(name, status[i]));
        }
        s.writeManifest(m);
        s.m->addPatch(make_patch(16, 16, 3));
        s.m->flush();
        s.m->waitUntilIdle();
        std::vector<std::string> left;
        for (const auto &e : s.manifest()) {
            std::string name = e["filename"];
            // The prefix test leaves out the batch just written. The prefix is 15 characters long,
            // so the three digits start at index 15.
            if (name.rfind("batch_00000000-", 0) == 0) {
                left.push_back(name.substr(15, 3));
                EXPECT_TRUE(QFileInfo::exists(s.path(QString::fromStdString(name)))) << c.what;
            }
        }
        EXPECT_EQ(left, c.survivors) << c.what;
        EXPECT_EQ(s.files().size(), qsizetype(c.survivors.size() + 2)) << c.what;
    }
}

TEST(TrainingDataManager, DeleteAllLocalDataKeepsTheCount) {
    Store s;
    for (int i = 0; i < 20; ++i) s.m->addPatch(make_patch(16, 16, i + 1));
    // Patch 21 stays in memory, since the first 20 went out as a batch; deletion has to drop both.
    s.m->addPatch(make_patch(16, 16, 50));
    s.m->waitUntilIdle();
    EXPECT_GT(s.m->pendingStorageBytes(), 0);
    s.m->deleteAllLocalData();
    s.m->flush();  // the partly filled batch went too
    s.m->waitUntilIdle();
    EXPECT_TRUE(s.files().isEmpty());
    EXPECT_TRUE(QFileInfo(s.m->storageDir()).isDir());
    EXPECT_EQ(s.m->pendingStorageBytes(), 0);
    // Had the held patch survived the deletion, flush would have written it and made this 21.
    EXPECT_EQ(s.settings.contributed, 20);
}
