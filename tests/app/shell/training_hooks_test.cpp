/*
 * Installs the training hooks and calls the core's free functions, then checks that the calls
 * arrive at the settings and the store. Submitted patches are read back from the batch file on
 * disk. The installed bridge is shared by the whole process, so it is saved first and put back at
 * the end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/shell/training/TrainingBatchFile.h"
#include "app/shell/training/TrainingDataManager.h"
#include "app/shell/training/TrainingHooks.h"
#include "core/denoise/bridge.h"
#include "tests/app/shell/batch_reader.h"
#include "tests/app/shell/fake_training_settings.h"
#include "tests/app/shell/patch_builder.h"

using namespace testkit;

TEST(TrainingHooks, CoreHooksReachConsentAndStore) {
    const PlatformBridge saved = bridge_current();
    QTemporaryDir dir;
    FakeTrainingSettings settings;
    TrainingDataManager store(dir.path() + "/td", settings);
    TrainingHooks::install(store, settings);

    settings.consentOn = false;
    EXPECT_FALSE(training_consent_enabled());
    settings.consentOn = true;
    EXPECT_TRUE(training_consent_enabled());

    // The caller's buffers are reused at once: the hook copies them.
    const auto noisy = random_samples(16 * 16, 1);
    // Twenty patches come out as one batch file with no flush() call. Patch i has x = 2 * i and
    // frame i, so record 5 holds 10 and 5.
    for (int i = 0; i < 20; ++i) {
        std::vector<std::uint16_t> n = noisy, d = noisy;
        for (auto &s : d) s = std::uint16_t(s + 1);
        training_submit_patch(n.data(), d.data(), 16, 16, 1920, 1080, 2 * i, 4, i,
                              i == 0 ? nullptr : "Cam\xff", 400, 0.5f, 1.5f);
        std::fill(n.begin(), n.end(), 0);
        std::fill(d.begin(), d.end(), 0);
    }
    store.waitUntilIdle();
    QStringList pending = store.pendingBatches();
    ASSERT_EQ(pending.size(), 1);
    QFile f(pending.first());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    auto batch = read_batch(
        std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size())));
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->records.size(), 20u);
    // This is the 32-bit FNV-1a starting value, the hash of no bytes at all.
    EXPECT_EQ(batch->records[0].modelHash, 2166136261u);  // null model: empty text
    // The byte 0xff is never valid UTF-8; it is stored as the replacement character U+FFFD, whose
    // three bytes are hashed here.
    EXPECT_EQ(batch->records[1].modelHash, TrainingBatchFile::cameraModelHash("Cam\xef\xbf\xbd"));
    EXPECT_EQ(batch->records[5].patchX, 10);
    EXPECT_EQ(batch->records[5].frameIdx, 5u);
    EXPECT_EQ(batch->records[5].noisy, plane_bytes(noisy));
    // Done while store and settings still exist, so the hooks built on them don't outlast them.
    bridge_install(saved);
}
