// The settings window offscreen: every control shows its preference, writes
// it when changed and follows writes made elsewhere; the resets; the training
// rows; and withdrawal deleting the local training data.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/engine/Preferences.h"
#include "app/shell/SettingsView.h"
#include "app/shell/training/PreferencesTrainingSettings.h"
#include "app/shell/training/TrainingDataManager.h"
#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "tests/app/ui/gui_app.h"
#include "tests/fixtures/app/qt_app.h"

namespace {

// Answers the folder chooser with a set path.
class FolderDialogs : public ui::Dialogs {
  public:
    // Left empty, this plays a cancelled chooser.
    QString answer;
    int asked = 0;
    // Calls back before returning, so a click on the choose button has had its effect by the time
    // the click call returns.
    void chooseFolder(QWidget *, const QString &, std::function<void(QString)> chosen) override {
        ++asked;
        chosen(answer);
    }
};

// Owns what the window's Deps point to. Members are destroyed in reverse order, so view, declared
// last, goes before the preferences and dialogs it was given. Widgets need the application object
// first; view stays null until make(), by which time the constructor has seen to that.
struct Fixture {
    Fixture() { guiApp(); }
    QTemporaryDir dir;
    Preferences prefs{dir.filePath("prefs.ini")};
    FolderDialogs dialogs;
    qint64 pending = 0;
    QStringList revealed;
    std::unique_ptr<SettingsView> view;

    // Preferences that should already be in place when the window opens are set before this call.
    // A second call destroys the earlier window, and references to it with that.
    SettingsView &make(QUrl support = QUrl("https://calmgrain.app/support")) {
        SettingsView::Deps d;
        d.prefs = &prefs;
        d.dialogs = &dialogs;
        // Reads the fixture's field at each call, so a test can change the size after the window
        // is made.
        d.pendingStorageBytes = [this] { return pending; };
        d.gpuName = [] { return QString(); };
        d.shortVersion = "2.1";
        d.buildVersion = "57";
        d.logFile = "/home/u/.local/state/Calmgrain/calmgrain.log";
        // Lies under the home folder, which is why the label shows it shortened to ~/Videos.
        d.moviesFolder = QDir::homePath() + "/Videos";
        d.reveal = [this](const QString &p) { revealed << p; };
        d.supportHost = "calmgrain.app";
        d.supportUrl = support;
        view = std::make_unique<SettingsView>(d);
        view->show();
        return *view;
    }
};

// The settings window closes with Escape and Ctrl+W, like the desktop's
// other small windows.
TEST(Settings, EscapeAndCtrlWCloseTheWindow) {
    Fixture f;
    SettingsView &v = f.make();
    for (const QKeySequence &keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        // The key before this one closed the window, so it is shown again for the next.
        v.show();
        v.activateWindow();
        // Activation arrives some time after the request, and window shortcuts are matched only in
        // an active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
        QTest::keySequence(&v, keys);
        EXPECT_FALSE(v.isVisible()) << keys.toString().toStdString();
    }
}

TEST(Settings, FirstOpeningShowsTheDefaultsAndWritesNothing) {
    Fixture f;
    SettingsView &v = f.make();
    EXPECT_EQ(v.size(), QSize(450, 620));
    EXPECT_EQ(v.outputPathLabel()->text(), "~/Videos");  // the system's folder, as outputs use it
    EXPECT_FALSE(v.resetOutputButton()->isVisible());
    EXPECT_FALSE(v.autoRevealToggle()->isChecked());
    EXPECT_TRUE(v.playSoundToggle()->isChecked());
    EXPECT_TRUE(v.notificationToggle()->isChecked());
    EXPECT_TRUE(v.rememberToggle()->isChecked());
    EXPECT_EQ(v.temporalModePicker()->currentText(), "NLM");     // what sessions run
    EXPECT_EQ(v.windowSizePicker()->currentText(), "9 frames");  // what sessions start with
    EXPECT_FALSE(v.consentToggle()->isChecked());
    EXPECT_FALSE(v.countersBox()->isVisible());
    EXPECT_EQ(v.versionLabel()->text(), "2.1 (57)");
    EXPECT_EQ(v.gpuLabel()->text(), "Not available");
    EXPECT_TRUE(v.usageLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The getters return a default for a missing key, so only contains() can tell that showing the
    // defaults did not store them.
    for (const char *key :
         {Preferences::kDefaultOutputDirectory, Preferences::kAutoRevealInFinder,
          Preferences::kRememberSettings, Preferences::kPlaySoundOnCompletion,
          Preferences::kShowNotificationOnCompletion, Preferences::kDefaultTemporalMode,
          Preferences::kDefaultWindowSize, Preferences::kTrainingDataConsent})
        EXPECT_FALSE(f.prefs.contains(key)) << key;
}

// Each control writes its key when the user changes it, and shows a value
// written elsewhere.
TEST(Settings, EveryControlWritesItsPreferenceAndFollowsOtherWriters) {
    Fixture f;
    SettingsView &v = f.make();
    // A control paired with direct access to its preference, so the loop can check both directions
    // without relying on the box for either.
    struct Toggle {
        QCheckBox *box;
        std::function<bool()> read;
        std::function<void(bool)> write;
    };
    Preferences &p = f.prefs;
    const Toggle toggles[] = {
        {v.autoRevealToggle(), [&] { return p.autoRevealInFinder(); },
         [&](bool b) { p.setAutoRevealInFinder(b); }},
        {v.playSoundToggle(), [&] { return p.playSoundOnCompletion(); },
         [&](bool b) { p.setPlaySoundOnCompletion(b); }},
        {v.notificationToggle(), [&] { return p.showNotificationOnCompletion(); },
         [&](bool b) { p.setShowNotificationOnCompletion(b); }},
        {v.rememberToggle(), [&] { return p.rememberSettings(); },
         [&](bool b) { p.setRememberSettings(b); }},
        {v.consentToggle(), [&] { return p.trainingDataConsent(); },
         [&](bool b) { p.setTrainingDataConsent(b); }},
    };
    for (const Toggle &t : toggles) {
        SCOPED_TRACE(t.box->accessibleName().toStdString());
        // The boxes start in different states (auto reveal off, sound on), so the check is for a
        // flip and not for a fixed value.
        const bool before = t.box->isChecked();
        QTest::mouseClick(t.box, Qt::LeftButton);
        EXPECT_EQ(t.read(), !before);
        t.write(before);  // another writer
        EXPECT_EQ(t.box->isChecked(), before);
    }

    // The pickers' items are the run's filters.
    QComboBox *mode = v.temporalModePicker();
    QStringList modes;
    for (int i = 0; i < mode->count(); ++i) modes << mode->itemText(i);
    EXPECT_EQ(modes, (QStringList{"VST + Bilateral", "NLM"}));
    // Sends the signal that a user's pick sends. Emitting it does not itself move the picker's
    // current index.
    mode->activated(1);
    EXPECT_EQ(p.defaultTemporalMode(), TemporalFilterMode::Nlm);
    QComboBox *window = v.windowSizePicker();
    ASSERT_EQ(window->count(), 7);
    EXPECT_EQ(window->itemText(0), "3 frames");
    // Index 0 is 3 frames and index 2 is 7, so an index stored in place of the frame count would
    // show up as 2.
    window->activated(2);
    EXPECT_EQ(p.defaultWindowSize(), 7);
    p.setDefaultWindowSize(11);
    EXPECT_EQ(window->currentText(), "11 frames");
    p.setDefaultTemporalMode(TemporalFilterMode::VstBilateral);
    EXPECT_EQ(mode->currentText(), "VST + Bilateral");

    // The output folder: chosen, shown, reset; a cancelled chooser keeps it.
    f.dialogs.answer = "/footage/out";
    QTest::mouseClick(v.chooseButton(), Qt::LeftButton);
    EXPECT_EQ(p.defaultOutputDirectory(), "/footage/out");
    EXPECT_EQ(v.outputPathLabel()->text(), "/footage/out");
    EXPECT_TRUE(v.resetOutputButton()->isVisible());
    f.dialogs.answer.clear();
    QTest::mouseClick(v.chooseButton(), Qt::LeftButton);
    EXPECT_EQ(p.defaultOutputDirectory(), "/footage/out");
    QTest::mouseClick(v.resetOutputButton(), Qt::LeftButton);
    // Reset stores an empty string rather than removing the key: the key is present, its value is
    // empty, and the label falls back to the system's folder.
    EXPECT_TRUE(p.contains(Preferences::kDefaultOutputDirectory));
    EXPECT_EQ(p.defaultOutputDirectory(), "");
    EXPECT_EQ(v.outputPathLabel()->text(), "~/Videos");  // the system's folder, as outputs use it
    EXPECT_FALSE(v.resetOutputButton()->isVisible());

    // A long path keeps its end in view.
    p.setDefaultOutputDirectory(
        "/very/long/path/to/a/deeply/nested/output/folder/for/the/final/renders/Day 12");
    EXPECT_TRUE(v.outputPathLabel()->shownText().endsWith("Day 12"));

    QTest::mouseClick(v.logFileButton(), Qt::LeftButton);
    EXPECT_EQ(f.revealed, QStringList{"/home/u/.local/state/Calmgrain/calmgrain.log"});
}

TEST(Settings, ResetAllWritesTheSevenDefaultsAndLeavesTheRest) {
    Fixture f;
    Preferences &p = f.prefs;
    // Seven values are moved off their defaults, down to the window size, so that each one has to
    // be written back. The four after them, from consent to the saved strength, are ones the reset
    // must leave alone.
    p.setDefaultOutputDirectory("/x");
    p.setAutoRevealInFinder(true);
    p.setRememberSettings(false);
    p.setPlaySoundOnCompletion(false);
    p.setShowNotificationOnCompletion(false);
    p.setDefaultTemporalMode(TemporalFilterMode::VstBilateral);
    p.setDefaultWindowSize(5);
    p.setTrainingDataConsent(true);
    p.setTrainingPatchesContributed(40);
    p.setOnboardingShown(true);
    p.setSavedStrength(1.7);
    SettingsView &v = f.make();
    QTest::mouseClick(v.resetAllButton(), Qt::LeftButton);
    // As with the folder's own reset button, the key stays and holds an empty value.
    EXPECT_TRUE(p.contains(Preferences::kDefaultOutputDirectory));
    EXPECT_EQ(p.defaultOutputDirectory(), "");
    EXPECT_FALSE(p.autoRevealInFinder());
    EXPECT_TRUE(p.rememberSettings());
    EXPECT_TRUE(p.playSoundOnCompletion());
    EXPECT_TRUE(p.showNotificationOnCompletion());
    EXPECT_EQ(p.defaultTemporalMode(), TemporalFilterMode::Nlm);  // sessions go on running it
    EXPECT_EQ(p.defaultWindowSize(), 9);
    EXPECT_TRUE(p.trainingDataConsent());
    EXPECT_EQ(p.trainingPatchesContributed(), 40);
    EXPECT_TRUE(p.onboardingShown());
    EXPECT_DOUBLE_EQ(p.savedStrength(), 1.7);
    EXPECT_EQ(v.patchesLabel()->text(), "40");
}

TEST(Settings, PendingUploadInMegabytes) {
    // A megabyte here is 1048576 bytes, shown to one decimal: 5767168 / 1048576 is 5.5, and 104858
    // is just over a tenth.
    const std::pair<qint64, const char *> rows[] = {
        {0, "0.0 MB"}, {104858, "0.1 MB"}, {1048576, "1.0 MB"}, {5767168, "5.5 MB"}};
    for (const auto &[bytes, text] : rows) EXPECT_EQ(SettingsView::megabytes(bytes), text) << bytes;
    // Each empty version string is shown as a question mark.
    EXPECT_EQ(SettingsView::appVersion("", ""), "? (?)");
}

// Switching contribution off in the window deletes every local batch
// through the services' reaction to the preference; switching it on again
// shows the same count and nothing pending.
TEST(Settings, WithdrawingConsentDeletesLocalDataAndHidesTheCounters) {
    Fixture f;
    Preferences &p = f.prefs;
    p.setTrainingDataConsent(true);
    p.setTrainingPatchesContributed(120);
    // Declared before the store that is given a reference to it, so it is destroyed after the
    // store.
    PreferencesTrainingSettings training(p, "1.0");
    const QString storage = f.dir.filePath("TrainingData");
    TrainingDataManager store(storage, training);
    // The window is given no link to the store: it changes the preference, the settings object
    // signals the withdrawal, and this connection turns that into the deletion.
    QObject::connect(&training, &PreferencesTrainingSettings::consentWithdrawn, &training,
                     [&store] { store.deleteAllLocalData(); });
    ASSERT_TRUE(QDir().mkpath(storage));
    {
        // The enclosing scope closes the file, so its 1000 bytes are flushed before anything tries
        // to delete it.
        QFile batch(storage + "/batch_0001.cgtd");
        ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
        batch.write(QByteArray(1000, 'x'));
    }
    // Set by hand and independent of the 1000-byte file in the folder; it is there to be shown as
    // 5.5 MB.
    f.pending = 5767168;
    // Consent was given before the window is made, so the counters are visible from the start.
    SettingsView &v = f.make();
    EXPECT_TRUE(v.countersBox()->isVisible());
    EXPECT_EQ(v.patchesLabel()->text(), "120");
    EXPECT_EQ(v.pendingLabel()->text(), "5.5 MB");

    QTest::mouseClick(v.consentToggle(), Qt::LeftButton);
    EXPECT_FALSE(p.trainingDataConsent());
    EXPECT_FALSE(v.countersBox()->isVisible());
    // The batch may go some time after the click returns, so its absence is polled for.
    ASSERT_TRUE(
        testkit::wait_until([&] { return !QFile::exists(storage + "/batch_0001.cgtd"); }, 20000));
    // The next check covers the whole folder and not just the batch, so the store has to finish
    // its work first.
    store.waitUntilIdle();
    EXPECT_TRUE(QDir(storage).isEmpty());

    // Nothing in the deletion updates this field. It is cleared before consent returns, so the
    // counters find zero when they come back.
    f.pending = 0;
    p.setTrainingDataConsent(true);  // as the consent sheet would
    EXPECT_TRUE(v.consentToggle()->isChecked());
    EXPECT_TRUE(v.countersBox()->isVisible());
    // The count of contributed patches is a preference of its own, and deleting the local batches
    // leaves it at 120.
    EXPECT_EQ(v.patchesLabel()->text(), "120");
    EXPECT_EQ(v.pendingLabel()->text(), "0.0 MB");
}

TEST(Settings, SupportRowLinksOnlyAValidAddress) {
    {
        // Each case has its own scope, so the first window and its fixture are gone before the
        // second is made.
        Fixture f;
        SettingsView &v = f.make();
        // A working link needs both: the address in the text, and a label set to open it, since a
        // QLabel otherwise just emits a signal when its link is clicked.
        EXPECT_TRUE(v.supportLabel()->openExternalLinks());
        EXPECT_TRUE(v.supportLabel()->text().contains("href=\"https://calmgrain.app/support\""));
    }
    {
        Fixture f;
        SettingsView &v = f.make(QUrl("not a url"));
        // Without a usable address the row falls back to the bare host name, and plain text means
        // that nothing in it is treated as a link.
        EXPECT_EQ(v.supportLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(v.supportLabel()->text(), "calmgrain.app");
    }
}

}  // namespace
