/*
 * Checks the adapter through which training code reads consent, endpoint and device id from the
 * preferences and adds to the contribution count. The first test calls it from a worker while this
 * thread owns the preferences, so it has to wait for the count to arrive; the second asks for
 * direct writes, where joining the worker is enough.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <thread>

#include "app/engine/Preferences.h"
#include "app/shell/training/PreferencesTrainingSettings.h"
#include "tests/fixtures/app/qt_app.h"

using namespace testkit;

TEST(PreferencesTrainingSettings, FollowsThePreferencesFromAnyThread) {
    ensure_qt_app();
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("prefs.ini"));
    PreferencesTrainingSettings s(prefs, "");
    QSignalSpy withdrawn(&s, &PreferencesTrainingSettings::consentWithdrawn);
    EXPECT_FALSE(s.consent());
    EXPECT_FALSE(s.endpoint());
    EXPECT_EQ(s.appVersion(), "unknown");

    prefs.setTrainingDataConsent(true);
    prefs.setTrainingDataEndpoint(QString("https://127.0.0.1:9/v1/training/"));
    EXPECT_TRUE(s.consent());
    EXPECT_EQ(s.endpoint(), QString("https://127.0.0.1:9/v1/training/"));
    EXPECT_EQ(withdrawn.size(), 0);
    prefs.setTrainingDataConsent(false);  // wherever it is switched off
    EXPECT_FALSE(s.consent());
    EXPECT_EQ(withdrawn.size(), 1);
    // Consent is already off, so this write is no withdrawal and sends no second signal.
    prefs.setTrainingDataConsent(false);
    EXPECT_EQ(withdrawn.size(), 1);

    // From the store's or the uploader's thread: the id is made once by the
    // preferences and kept; the count is added on the preferences' thread.
    EXPECT_FALSE(prefs.contains(Preferences::kTrainingDeviceID));
    QString first, second;
    std::thread worker([&] {
        first = s.deviceID();
        second = s.deviceID();
        s.addContributed(20);
        s.addContributed(5);
    });
    // The additions may land after the worker has made its calls, so the total of 20 + 5 is waited
    // for.
    ASSERT_TRUE(wait_until([&] { return prefs.trainingPatchesContributed() == 25; }));
    worker.join();
    // 36 characters is a UUID with its hyphens and without braces.
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(first, second);
    EXPECT_EQ(prefs.trainingDeviceID(), first);
}

TEST(PreferencesTrainingSettings, DirectWritesNeedNoEventLoop) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("prefs.ini"));
    prefs.setTrainingPatchesContributed(3);
    PreferencesTrainingSettings s(prefs, "0.1.0", /*directWrites=*/true);
    std::thread worker([&] {
        s.addContributed(20);
        EXPECT_EQ(s.deviceID().size(), 36);
    });
    worker.join();
    // The 3 stored beforehand plus 20, read straight after the join.
    EXPECT_EQ(prefs.trainingPatchesContributed(), 23);
    EXPECT_TRUE(prefs.contains(Preferences::kTrainingDeviceID));
}
