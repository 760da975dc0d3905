/*
 * Checks how settings are read from and written to an INI file, with each settings test working on
 * a file in its own temporary folder. Values go in through either Preferences or a plain QSettings
 * and are read back through the getters or as raw keys, so the stored form is pinned along with
 * the reading rules. The plain QSettings objects are scoped or temporary, so their values are
 * flushed on destruction before a Preferences opens the file. The last test needs no settings
 * file: it sets environment variables and compares the folders built from them.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QUuid>

#include "app/engine/AppPaths.h"
#include "app/engine/Preferences.h"
#include "app/engine/VersionInfo.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// Reading must not write, so each getter is called on an empty file and the file must still hold
// no key. trainingDeviceID() is left out because its first call does store a value.
TEST(Preferences, DefaultsWhileAbsentAndNeverWritten) {
    ensure_qt_app();
    TempDir dir;
    const QString file = QString::fromStdString(dir.file("p.ini"));
    Preferences p(file);
    EXPECT_EQ(p.defaultOutputDirectory(), "");
    EXPECT_FALSE(p.autoRevealInFinder());
    EXPECT_TRUE(p.rememberSettings());
    EXPECT_EQ(p.savedStrength(), 1.0);
    EXPECT_EQ(p.savedWindowSize(), 9.0);
    EXPECT_EQ(p.savedSpatialStrength(), 0.0);
    EXPECT_TRUE(p.playSoundOnCompletion());
    EXPECT_TRUE(p.showNotificationOnCompletion());
    EXPECT_EQ(p.defaultTemporalMode(), TemporalFilterMode::Nlm);  // as runs use
    EXPECT_EQ(p.defaultWindowSize(), 9);                          // as a first session starts
    EXPECT_FALSE(p.onboardingShown());
    EXPECT_FALSE(p.trainingDataConsentShown());
    EXPECT_FALSE(p.trainingDataConsent());
    EXPECT_EQ(p.trainingPatchesContributed(), 0);
    EXPECT_FALSE(p.trainingDataEndpoint().has_value());
    // Pushes out whatever a getter might have set, so the empty key list below speaks for the file
    // itself.
    p.sync();
    EXPECT_TRUE(QSettings(file, QSettings::IniFormat).allKeys().isEmpty());
}

TEST(Preferences, WritesAreTypedStoredAndSignalledOnRealChange) {
    ensure_qt_app();
    TempDir dir;
    const QString file = QString::fromStdString(dir.file("p.ini"));
    {
        Preferences p(file);
        QSignalSpy spy(&p, &Preferences::changed);
        p.setRememberSettings(false);
        p.setRememberSettings(false);  // no change, no signal
        p.setSavedStrength(0.8);
        p.setDefaultWindowSize(7);
        // Larger than 32 bits can hold (4294967295 at most), so a narrower type on the way in or
        // out would show up in the value read back.
        p.setTrainingPatchesContributed(12345678901LL);
        p.setTrainingDataEndpoint(QStringLiteral("http://127.0.0.1:1/v1/training/"));
        p.setDefaultOutputDirectory("/media/out");
        // Seven setter calls give six signals, since the repeated setRememberSettings(false)
        // leaves the value as it was. It is an ASSERT because the next line indexes the first
        // signal.
        ASSERT_EQ(spy.size(), 6);
        EXPECT_EQ(spy[0][0].toString(), "rememberSettings");
        // Removing a stored key counts as a change and gives the seventh signal; the getter then
        // returns its default of 1.0 instead of the stored 0.8.
        p.remove("savedStrength");
        EXPECT_EQ(spy.size(), 7);
        EXPECT_EQ(p.savedStrength(), 1.0);
        p.sync();
    }
    Preferences again(file);
    EXPECT_FALSE(again.rememberSettings());
    EXPECT_EQ(again.defaultWindowSize(), 7);
    EXPECT_EQ(again.trainingPatchesContributed(), 12345678901LL);
    EXPECT_EQ(again.trainingDataEndpoint(), QStringLiteral("http://127.0.0.1:1/v1/training/"));
    EXPECT_EQ(again.defaultOutputDirectory(), "/media/out");
}

// The temporal mode is stored as the settings window always numbered it
// (0 VST + bilateral, 1 NLM), not in the run's numbering (2 and 0).
TEST(Preferences, TemporalModeKeepsItsStoredNumbers) {
    ensure_qt_app();
    TempDir dir;
    const QString file = QString::fromStdString(dir.file("p.ini"));
    // Opens the file anew on each call to see the stored number, not the mode a getter would turn
    // it back into. Call p.sync() first so the number has been written.
    const auto stored = [&] {
        return QSettings(file, QSettings::IniFormat).value("defaultTemporalMode");
    };
    {
        Preferences p(file);
        p.setDefaultTemporalMode(TemporalFilterMode::VstBilateral);
        p.sync();
        EXPECT_EQ(stored().toInt(), 0);
        p.setDefaultTemporalMode(TemporalFilterMode::Nlm);
        p.sync();
        EXPECT_EQ(stored().toInt(), 1);
    }
    // A number outside 0 and 1 reads as no mode at all, while text that is no number reads as the
    // default. The text "0" must work like the number, because an INI file holds text.
    struct Case {
        QVariant raw;
        std::optional<TemporalFilterMode> read;
    } cases[] = {
        {0, TemporalFilterMode::VstBilateral},
        {1, TemporalFilterMode::Nlm},
        {"0", TemporalFilterMode::VstBilateral},
        {2, std::nullopt},  // the run's number for VST is no number of the window's
        {-1, std::nullopt},
        {"banana", TemporalFilterMode::Nlm},  // not a number: the default
    };
    for (const Case &c : cases) {
        // The temporary QSettings ends with this statement and so writes the value before the next
        // line opens the file.
        QSettings(file, QSettings::IniFormat).setValue("defaultTemporalMode", c.raw);
        EXPECT_EQ(Preferences(file).defaultTemporalMode(), c.read)
            << c.raw.toString().toStdString();
    }
}

TEST(Preferences, StoredTextsReadByTheirRules) {
    ensure_qt_app();
    TempDir dir;
    const QString file = QString::fromStdString(dir.file("p.ini"));
    {
        QSettings raw(file, QSettings::IniFormat);
        raw.setValue("trainingDataConsent", "banana");  // not a truth value: false
        raw.setValue("autoRevealInFinder", "1");
        raw.setValue("playSoundOnCompletion", "0");
        raw.setValue("showNotificationOnCompletion", "banana");  // not a truth value: true
        // A whole number written with a decimal part still reads as the integer 11; "oops" below
        // is no number and gives the default 9.0.
        raw.setValue("defaultWindowSize", "11.0");
        raw.setValue("savedWindowSize", "oops");
    }
    Preferences p(file);
    EXPECT_FALSE(p.trainingDataConsent());
    EXPECT_TRUE(p.autoRevealInFinder());
    EXPECT_FALSE(p.playSoundOnCompletion());
    EXPECT_TRUE(p.showNotificationOnCompletion());
    EXPECT_EQ(p.defaultWindowSize(), 11);
    EXPECT_EQ(p.savedWindowSize(), 9.0);
}

// Remembered values that no session could have saved (a damaged or
// hand-edited settings file) read as values a session holds: one that is not
// a number would stop every later snapshot of a session, and a window of
// 1e308 frames would reach the run.
TEST(Preferences, RememberedValuesStayWithinWhatASessionHolds) {
    ensure_qt_app();
    TempDir dir;
    const QString file = QString::fromStdString(dir.file("p.ini"));
    // The expected values are strength, window and spatial strength, in that order. Values that
    // are not finite give the defaults 1.0, 9.0 and 0.0. Finite ones are clamped to 0..10, 3..15
    // and 0..10: a window of 1e308 reads as 15 and one of -1e308 as 3.
    const struct {
        const char *strength, *window, *spatial;
        double expected[3];
    } cases[] = {
        {"nan", "inf", "-inf", {1.0, 9.0, 0.0}},
        {"1e308", "1e308", "1e308", {10.0, 15.0, 10.0}},
        {"-5", "-1e308", "-0.5", {0.0, 3.0, 0.0}},
        {"0.7", "11", "0.3", {0.7, 11.0, 0.3}},
    };
    for (const auto &c : cases) {
        {
            QSettings raw(file, QSettings::IniFormat);
            raw.setValue("savedStrength", c.strength);
            raw.setValue("savedWindowSize", c.window);
            raw.setValue("savedSpatialStrength", c.spatial);
        }
        Preferences p(file);
        EXPECT_DOUBLE_EQ(p.savedStrength(), c.expected[0]) << c.strength;
        EXPECT_DOUBLE_EQ(p.savedWindowSize(), c.expected[1]) << c.window;
        EXPECT_DOUBLE_EQ(p.savedSpatialStrength(), c.expected[2]) << c.spatial;
    }
}

TEST(Preferences, DeviceIdIsMadeOnceAndKept) {
    ensure_qt_app();
    TempDir dir;
    Preferences p(QString::fromStdString(dir.file("p.ini")));
    EXPECT_FALSE(p.contains("trainingDeviceID"));
    const QString id = p.trainingDeviceID();
    // 32 hex digits and 4 hyphens: the id is kept without the braces that QUuid::toString() adds
    // by default.
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    EXPECT_FALSE(QUuid::fromString(id).isNull());
    EXPECT_EQ(p.trainingDeviceID(), id);
    EXPECT_TRUE(p.contains("trainingDeviceID"));
}

TEST(AppPaths, FollowTheXdgVariables) {
    qputenv("XDG_DATA_HOME", "/x/data");
    qputenv("XDG_STATE_HOME", "/x/state");
    // The XDG rules accept absolute paths only, so this relative value counts as unset and the
    // cache folder falls back to .cache in the home folder.
    qputenv("XDG_CACHE_HOME", "relative/ignored");
    EXPECT_EQ(AppPaths::sessionsDir(), "/x/data/Calmgrain/Sessions");
    EXPECT_EQ(AppPaths::trainingDataDir(), "/x/data/Calmgrain/training_data");
    EXPECT_EQ(AppPaths::logFile(), "/x/state/Calmgrain/calmgrain.log");
    EXPECT_EQ(AppPaths::cacheDir(), QDir::homePath() + "/.cache/Calmgrain");
    // Unset before the next check, which needs the fallback to .local/state; the variables belong
    // to the whole process, so the other two are cleared as well.
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(AppPaths::logDir(), QDir::homePath() + "/.local/state/Calmgrain");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(VersionInfo::shortVersion(), QStringLiteral(CALMGRAIN_VERSION));
    EXPECT_FALSE(VersionInfo::shortVersion().isEmpty());
}
