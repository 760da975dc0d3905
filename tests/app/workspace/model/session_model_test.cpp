// The session model under a Qt event loop, with the scripted core, fake
// engine operations and an in-memory snapshot store.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <map>

#include "app/engine/Preferences.h"
#include "app/workspace/model/SessionModel.h"
#include "core/formats/frame_source.h"
#include "tests/app/workspace/model/FakeSnapshotStore.h"
#include "tests/app/workspace/model/qt_print.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/FakeEngineActions.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Drives the session model through whole user flows: opening clips, analysis, runs, the queue, the
// watch folder, snapshots, LUTs, scopes and trimming. A test gets a model from the fixture's
// make(), calls appear() to load the settings, and then acts on it. Analysis, preview and queue
// operations go to a fake that records them, while a started run goes through the scripted core
// and ends later, so tests wait for its state on the event loop. Models made in one test share the
// fixture's preferences, snapshot store and clock, much as several tabs would.
void touch(const QString &path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

// Fills all four bytes of every pixel with the same value, alpha included, so each channel's
// histogram has a single entry at v.
FrameImage grey(int w, int h, std::uint8_t v) {
    FrameImage img{w, h, QByteArray(w * h * 4, char(v))};
    return img;
}

// Holds what a session is built on. Sessions from make() keep pointers to the store and the
// preferences and callbacks that capture the fixture, so they must not outlive it; the tests hold
// them in local variables, which go first.
class SessionTest : public ::testing::Test {
  protected:
    SessionTest() {
        // Must come first: the model's signals and background jobs need a Qt application and its
        // event loop.
        testkit::ensure_qt_app();
        root = QString::fromStdString(tmp.path());
        QDir(root).mkpath("Movies");
        QDir(root).mkpath("clips");
        // Preferences live in a file inside the test's own temporary folder, so remembered
        // settings pass between the sessions of one test but not between tests.
        prefs = std::make_unique<Preferences>(root + "/prefs.ini");
    }

    // A session over the fakes; frames per path (default 100) for the probe.
    std::unique_ptr<SessionModel> make(DenoisingSession session = {}) {
        CoreApi api = core.api();
        // Replaces only the frame count probe of the scripted core. Tests store a count per path:
        // -1 for a file whose frames cannot be read, 0 for a folder without frames. Unknown paths
        // count as 100 frames.
        api.probe_frame_count = [this](const char *path) {
            auto it = frames.find(path);
            return it != frames.end() ? it->second : 100;
        };
        SessionModel::Deps deps;
        deps.engineServices.core = api;
        deps.makeEngine = actions.engineMaker();
        deps.store = &store;
        deps.preferences = prefs.get();
        deps.moviesDir = root + "/Movies";
        deps.tempDir = root + "/tmp";
        // Time is a plain number that tests move by hand, so elapsed times can be compared
        // exactly.
        deps.now = [this] { return clock; };
        // No SDK is reported, which makes choosing a format that needs one raise the alert.
        deps.sdkAvailable = [] { return false; };
        // Read through the fixture at each call, so a test can set the library folder after the
        // session was made.
        deps.libraryFolder = [this] { return library; };
        deps.onFileLoaded = [this](const QString &name, const std::optional<RgbColor> &c) {
            titles.push_back({name, c});
        };
        auto m = std::make_unique<SessionModel>(std::move(deps), std::move(session));
        return m;
    }

    QString clip(const QString &name, int kind = INPUT_FORMAT_PRORES_RAW_MOV, int count = 100) {
        const QString path = root + "/clips/" + name;
        // A DNG name without the .dng ending stands for a sequence and becomes an empty folder;
        // everything else becomes an empty file. The content does not matter, because kind and
        // frame count are registered under the path, and that has to happen before the clip is
        // loaded.
        if (kind == INPUT_FORMAT_DNG && !name.endsWith(".dng")) {
            QDir(root).mkpath("clips/" + name);
        } else {
            touch(path);
        }
        core.setFormat(path.toStdString(), kind);
        frames[path.toStdString()] = count;
        return path;
    }

    // Load and finish the analysis.
    void loadReady(SessionModel &m, const QString &path) {
        m.loadInput(path);
        // Until the analysis has ended the model refuses to run, queue or preview, so tests that
        // need those go through here.
        actions.finishAnalysis();
    }

    testkit::TempDir tmp;
    QString root;
    testkit::FakeCore core;
    FakeEngineActions actions;
    FakeSnapshotStore store;
    std::unique_ptr<Preferences> prefs;
    std::map<std::string, int> frames;
    double clock = 1000;
    std::optional<QString> library;
    std::vector<std::pair<QString, std::optional<RgbColor>>> titles;
};

TEST_F(SessionTest, NewTabDefaultsAndRememberedSettings) {
    auto m = make();
    EXPECT_TRUE(m->showHub());
    // Before appear() the model holds built-in values that happen to match Strong. appear() then
    // replaces them with the stored settings, here 1.0 and 9, which match no preset.
    EXPECT_EQ(m->strength(), 1.5f);
    EXPECT_EQ(m->windowSize(), 15.0);
    EXPECT_EQ(m->selectedPreset(), DenoisePreset::strong);
    m->appear();
    EXPECT_EQ(m->strength(), 1.0f);
    EXPECT_EQ(m->windowSize(), 9.0);
    EXPECT_EQ(m->spatialStrength(), 0.0f);
    EXPECT_EQ(m->selectedPreset(), DenoisePreset::custom);

    // Changing a value is enough to have it remembered; no run or save is needed before the next
    // session reads it.
    m->setStrength(0.8f);
    auto next = make();
    next->appear();
    EXPECT_EQ(next->strength(), 0.8f);  // remembered across tabs

    prefs->setRememberSettings(false);
    auto plain = make();
    plain->appear();
    EXPECT_EQ(plain->strength(), 1.5f);
    // Strength 1.5 belongs to Strong, but Strong wants a window of 15, so with 9 the preset is
    // Custom.
    EXPECT_EQ(plain->windowSize(), 9.0);  // the settings window's default window
    EXPECT_EQ(plain->selectedPreset(), DenoisePreset::custom);
}

// The settings window's defaults seed a new tab once chosen; a window
// remembered from an earlier tab still wins over them.
TEST_F(SessionTest, NewTabTakesTheChosenDefaults) {
    struct Case {
        bool remember;
        int savedWindow;  // 0: none stored
        int defaultWindow;
        TemporalFilterMode mode;  // chosen in the settings window, run by the tab
        double window;
    } cases[] = {
        {false, 0, 5, TemporalFilterMode::Nlm, 5.0},
        {false, 0, 11, TemporalFilterMode::VstBilateral, 11.0},
        {true, 0, 7, TemporalFilterMode::VstBilateral, 7.0},
        {true, 13, 7, TemporalFilterMode::Nlm, 13.0},
    };
    for (const Case &c : cases) {
        // Removes what an earlier round may have stored, or it would win over the defaults this
        // case is about.
        for (const char *key : {Preferences::kSavedWindowSize, Preferences::kSavedStrength})
            prefs->remove(QString::fromLatin1(key));
        prefs->setRememberSettings(c.remember);
        if (c.savedWindow) prefs->setSavedWindowSize(c.savedWindow);
        prefs->setDefaultWindowSize(c.defaultWindow);
        prefs->setDefaultTemporalMode(c.mode);
        auto m = make();
        m->appear();
        EXPECT_EQ(m->windowSize(), c.window) << c.remember << " " << c.defaultWindow;
        EXPECT_EQ(m->engine().temporalFilterMode(), c.mode);
        // The preset is not stored with the defaults but follows from the two values, so the
        // expectation uses the same matching rule.
        EXPECT_EQ(m->selectedPreset(), Presets::matching(m->strength(), m->windowSize()));
    }
}

TEST_F(SessionTest, PresetReactionsSeeTheWholeAction) {
    prefs->setRememberSettings(false);
    auto m = make();
    m->appear();
    m->setSelectedPreset(DenoisePreset::light);
    EXPECT_EQ(m->strength(), 0.8f);
    EXPECT_EQ(m->windowSize(), 7.0);
    // The two values change as one action. If the preset were checked after the strength alone,
    // 0.8 with the old window of 9 would match nothing and the choice would flip to Custom.
    EXPECT_EQ(m->selectedPreset(), DenoisePreset::light);  // not Custom

    m->setSelectedPreset(DenoisePreset::strong);
    m->setStrength(1.4f);
    EXPECT_EQ(m->selectedPreset(), DenoisePreset::custom);
    // Going back to Strong's exact values does not bring the preset back: only choosing one leaves
    // Custom.
    m->setStrength(1.5f);
    EXPECT_EQ(m->selectedPreset(), DenoisePreset::custom);  // stays Custom

    m->setSelectedPreset(DenoisePreset::standard);
    m->setWindowSize(15);
    EXPECT_EQ(m->selectedPreset(), DenoisePreset::custom);
    m->setSelectedPreset(DenoisePreset::custom);
    // Choosing Custom changes no value, so the strength is still the 1.2 that Standard set.
    EXPECT_EQ(m->strength(), 1.2f);
    m->setSpatialStrength(0.4f);
    EXPECT_EQ(m->selectedPreset(), DenoisePreset::custom);

    QSignalSpy spy(m.get(), &SessionModel::fieldsChanged);
    m->setStrength(1.2f);  // no real change: no signal
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(SessionTest, LoadingClips) {
    auto m = make();
    m->appear();
    // A missing file is refused before anything else is looked at, and the input stays empty.
    m->loadInput(root + "/clips/missing.mov");
    EXPECT_EQ(m->inputError(), "File not found.");
    EXPECT_EQ(m->inputErrorTitle(), "Unsupported File");
    EXPECT_FALSE(m->inputPath());

    const QString z = clip("a.zraw", INPUT_FORMAT_ZRAW);
    m->loadInput(z);
    EXPECT_TRUE(m->inputError()->startsWith("Unsupported format."));
    EXPECT_FALSE(m->inputPath());
    EXPECT_TRUE(m->showHub()) << "a refused file leaves the hub up";

    // A clip opened from the hub (File > Open) brings the workspace with it.
    const QString upper = clip("A001.MOV");
    m->loadInput(upper);
    EXPECT_FALSE(m->showHub());
    EXPECT_EQ(m->inputPath(), upper);
    EXPECT_EQ(m->frameCount(), 100);
    EXPECT_EQ(m->videoWidth(), 64);
    EXPECT_EQ(titles.back().first, "A001.MOV");
    // The extension is MOV in capitals, yet the title gets the colour of mov: the case is lowered
    // before the colour is looked up.
    EXPECT_EQ(titles.back().second, (RgbColor{1.0, 0.58, 0.0}));
    EXPECT_EQ(actions.analysed.back(), upper);
    EXPECT_TRUE(m->isAnalyzing());
    EXPECT_EQ(actions.scrubGenerators.back(), upper);

    // Files whose frames cannot be read (R3D, a delivery codec's movie, an
    // empty folder) are refused: the tab keeps the clip it had, its name and
    // its analysis, and offers nothing for the refused file.
    actions.finishAnalysis(0.8f);
    // Both counts are kept from before the refused files, to show below that none of them started
    // an analysis or renamed the tab.
    const int analyses = int(actions.analysed.size());
    const std::size_t named = titles.size();
    struct Refused {
        QString path;
        const char *error;
    } refused[] = {
        {clip("B.r3d", INPUT_FORMAT_R3D, -1),
         "Could not read frames from this file. Is it a camera RAW recording?"},
        {clip("h264.mov", INPUT_FORMAT_UNKNOWN, -1),
         "Could not read frames from this file. Is it a camera RAW recording?"},
        {clip("emptydir", INPUT_FORMAT_DNG, 0), "No .dng files found in this folder."},
    };
    for (const Refused &r : refused) {
        m->loadInput(r.path);
        EXPECT_EQ(m->inputError(), r.error) << r.path.toStdString();
        m->clearInputError();
        EXPECT_EQ(m->inputPath(), upper);
        EXPECT_EQ(m->frameCount(), 100);
        // The motion value of the accepted clip's analysis must still be there, which it would not
        // be if the refused file had reset the engine.
        EXPECT_FLOAT_EQ(m->engine().motionAvg(), 0.8f);
        EXPECT_TRUE(m->appActions().canDenoise);
        EXPECT_FALSE(actions.scrubGenerators.contains(r.path));
    }
    EXPECT_EQ(int(actions.analysed.size()), analyses);
    EXPECT_EQ(titles.size(), named);

    // Short clips cap the window.
    struct Case {
        int frames;
        double window;
    } cases[] = {{1, 1}, {2, 2}, {3, 9}};
    for (const Case &c : cases) {
        // Set again in each round because the clip before may have lowered it. One and two frames
        // cap the window at 1 and 2, but three frames leave 9 as it is.
        m->setWindowSize(9);
        m->loadInput(
            clip(QString("short%1.mov").arg(c.frames), INPUT_FORMAT_PRORES_RAW_MOV, c.frames));
        EXPECT_EQ(m->windowSize(), c.window) << c.frames;
    }
}

// An error closed by its alert is gone from the model, so the same error
// coming again is a change the view shows again.
// Clips opened many at once are probed in a job: the file's own errors come
// at once, the clip when its probe returns, and a later load wins.
TEST_F(SessionTest, ABackgroundLoadProbesOffTheWindowsThread) {
    auto m = make();
    m->appear();
    const QString a = clip("a.mov"), b = clip("b.mov", INPUT_FORMAT_PRORES_RAW_MOV, 40);
    // The check for a missing file needs no probe, so its error is there when the call returns and
    // nothing is left pending.
    m->loadInputInBackground(root + "/clips/missing.mov");
    EXPECT_EQ(m->inputError(), "File not found.");
    EXPECT_FALSE(m->pendingInput());

    m->loadInputInBackground(b);
    EXPECT_EQ(m->pendingInput(), b);
    // Until the probe returns, only pendingInput names the clip; the tab's own input is still
    // empty.
    EXPECT_FALSE(m->inputPath());
    ASSERT_TRUE(testkit::wait_until([&] { return m->inputPath().has_value(); }));
    EXPECT_EQ(m->inputPath(), b);
    EXPECT_EQ(m->frameCount(), 40);
    EXPECT_FALSE(m->pendingInput());
    EXPECT_TRUE(m->isAnalyzing());

    // A clip loaded while another one's probe is out is the one that stays.
    m->loadInputInBackground(b);
    // A direct load takes effect before the call returns and drops the pending clip.
    m->loadInput(a);
    EXPECT_EQ(m->inputPath(), a);
    EXPECT_FALSE(m->pendingInput());
    QCoreApplication::processEvents();
    // The condition never holds, so this just keeps the event loop turning until the time is up.
    // That gives the outdated probe time to report, and its result must then be ignored.
    testkit::wait_until([&] { return false; }, 300);
    EXPECT_EQ(m->inputPath(), a);
}

TEST_F(SessionTest, TheSameErrorIsReportedEveryTime) {
    auto m = make();
    m->appear();
    QSignalSpy changes(m.get(), &SessionModel::fieldsChanged);
    const QString bad = root + "/bad.cube";
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("LUT_3D_SIZE 1\n");
    f.close();
    for (int i = 0; i < 2; ++i) {
        // Forgets the signals of the previous round, so that exactly one signal can be expected
        // for each failed load.
        changes.clear();
        m->preview().loadLUT(bad);
        ASSERT_TRUE(m->inputError());
        EXPECT_TRUE(m->inputError()->startsWith("Failed to load LUT: "));
        ASSERT_EQ(changes.size(), 1);
        // The signal's first argument is the list of fields that changed.
        EXPECT_TRUE(changes[0][0].value<QList<SessionField>>().contains(SessionField::inputError));
        // Without this the second round would set the same text again, which is no change and
        // gives no signal.
        m->clearInputError();
        EXPECT_FALSE(m->inputError());
    }
}

// A fresh account has no folder for videos yet: the first run makes it
// instead of failing. A folder the user named that is gone is not made.
TEST_F(SessionTest, TheDefaultOutputFolderIsMadeWhenMissing) {
    // Takes away the folder the fixture made, to stand in for an account that has none.
    ASSERT_TRUE(QDir(root + "/Movies").removeRecursively());
    auto m = make();
    m->appear();
    loadReady(*m, clip("first.mov"));
    core.frames = 2;
    m->startDenoise();
    EXPECT_FALSE(m->inputError());
    // Checked right after the call: the folder is made before the run is started, not by the run.
    EXPECT_TRUE(QFileInfo(root + "/Movies").isDir());
    ASSERT_TRUE(
        testkit::wait_until([&] { return m->engine().state().is(EngineState::Kind::Done); }));
    EXPECT_EQ(core.calls().back().output, (root + "/Movies/first_denoised.mov").toStdString());

    // This place was picked by hand. Its missing folder is reported as an error and is not
    // created.
    m->output().handleOutputPick(root + "/gone/chosen.mov");
    m->startDenoise();
    EXPECT_EQ(m->inputError(), "The output folder does not exist: " + root + "/gone");
    EXPECT_FALSE(QFileInfo::exists(root + "/gone"));
}

TEST_F(SessionTest, LoadingDropsTheOldClipsState) {
    auto m = make();
    m->appear();
    loadReady(*m, clip("a.mov"));
    m->trim().setSelectedRanges({FrameRange{QUuid::createUuid(), 0, 10}});
    m->output().handleOutputPick(root + "/Movies/chosen.mov");
    m->output().setOutputFormat(OUTPUT_FORMAT_EXR);
    m->engine().setDarkFrameURL(QUrl::fromLocalFile(root + "/dark.dng"));
    m->engine().setPreviewImage(grey(4, 4, 9));
    // Everything set above belongs to the first clip, except the output format. That is a setting
    // of the tab and survives the change.
    m->loadInput(clip("b.mov"));
    EXPECT_TRUE(m->trim().selectedRanges().isEmpty());
    EXPECT_FALSE(m->output().outputPath());
    EXPECT_TRUE(m->engine().previewImage().isNull());
    EXPECT_TRUE(m->engine().darkFrameURL().isEmpty());
    EXPECT_EQ(m->output().outputFormat(), OUTPUT_FORMAT_EXR);
}

TEST_F(SessionTest, AnalysisDisablesActionsAndItsCancelStopsOnlyIt) {
    auto m = make();
    m->appear();
    const QString path = clip("a.mov");
    m->loadInput(path);
    ASSERT_TRUE(m->isAnalyzing());
    EXPECT_FALSE(m->appActions().canDenoise);
    EXPECT_FALSE(m->appActions().canAddToQueue);
    EXPECT_FALSE(m->appActions().canGeneratePreview);
    EXPECT_TRUE(m->appActions().hasInput);
    EXPECT_TRUE(m->appActions().canCancel);  // the menu's Cancel as the screen's
    EXPECT_FALSE(m->sidebarEnabled());
    // The three calls are made although their buttons are disabled: the methods themselves must
    // refuse, since a menu or a shortcut may still reach them.
    m->startDenoise();
    m->addToQueue();
    m->preview().requestPreview();
    EXPECT_TRUE(m->isAnalyzing());
    EXPECT_TRUE(m->engine().queue().isEmpty());
    EXPECT_TRUE(actions.previews.empty());
    EXPECT_EQ(core.runsStarted(), 0);

    m->cancelAnalysis();
    EXPECT_EQ(actions.analysisCancels, 1);
    EXPECT_EQ(actions.queueCancels, 0);  // queue runs are left alone
    // A cancelled analysis keeps the clip but leaves the engine idle.
    EXPECT_TRUE(m->engine().state().is(EngineState::Kind::Idle));
    EXPECT_EQ(m->inputPath(), path);

    // Analysing again makes the actions available once more, without loading the clip a second
    // time.
    m->reanalyze();
    actions.finishAnalysis(2.0f);
    EXPECT_TRUE(m->appActions().canDenoise);
    EXPECT_TRUE(m->actionButtonsEnabled());
}

TEST_F(SessionTest, RunToDoneThenFailureAndCancel) {
    auto m = make();
    m->appear();
    const QString path = clip("A001_C002.mov");
    loadReady(*m, path);
    core.frames = 6;
    m->startDenoise();
    // The state changes before startDenoise() returns, so the buttons are already locked when the
    // core starts its work.
    EXPECT_TRUE(m->engine().state().is(EngineState::Kind::Processing));
    EXPECT_TRUE(m->appActions().canCancel);
    // Nothing but Cancel does anything while the run works.
    EXPECT_FALSE(m->appActions().canDenoise);
    EXPECT_FALSE(m->appActions().canAddToQueue);
    EXPECT_FALSE(m->appActions().canGeneratePreview);
    EXPECT_TRUE(m->processingStartTime());
    EXPECT_TRUE(m->isElapsedTimerActive());
    // The elapsed time is the clock's distance from the start time, taken at each tick. With the
    // clock moved by 3.5, one tick reads 3.5.
    clock += 3.5;
    m->elapsedTick();
    EXPECT_EQ(m->processingElapsed(), 3.5);
    ASSERT_TRUE(
        testkit::wait_until([&] { return m->engine().state().is(EngineState::Kind::Done); }));
    const auto calls = core.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].output, (root + "/Movies/A001_C002_denoised.mov").toStdString());
    EXPECT_EQ(calls[0].config.start_frame, 0);
    // Without a chosen range the run covers 0 to -1, the whole clip. The window of 9 is the one
    // appear() loaded.
    EXPECT_EQ(calls[0].config.end_frame, -1);
    EXPECT_EQ(calls[0].config.window_size, 9);
    EXPECT_FALSE(m->processingStartTime());
    EXPECT_FALSE(m->isElapsedTimerActive());
    EXPECT_FALSE(m->output().outputPath());  // a resolved default is used for the run only
    // The run ended before any poll: its end still counts its frames.
    ASSERT_TRUE(m->lastProcessingStats());
    EXPECT_EQ(m->lastProcessingStats()->frames, 6);
    EXPECT_GT(m->lastProcessingStats()->fps, 0.0);

    m->handleFinish(root + "/Movies/A001_C002_denoised.mov");
    EXPECT_TRUE(m->showCheckmark());

    // A failed run: the error row, then Dismiss returns to ready.
    core.result = -4;
    m->startDenoise();
    ASSERT_TRUE(
        testkit::wait_until([&] { return m->engine().state().is(EngineState::Kind::Failed); }));
    EXPECT_EQ(m->engine().state().message, "Encoding error during processing.");
    // Dismissing a failure keeps the clip and goes back to Ready, so the run can be started again
    // at once.
    m->dismissError();
    EXPECT_TRUE(m->engine().state().is(EngineState::Kind::Ready));
    EXPECT_EQ(m->inputPath(), path);

    // Cancel.
    core.result = 0;
    // Holds the core's run open, so that the cancel surely meets a run under way and not one
    // already finished.
    core.hold();
    m->startDenoise();
    // Three, because the finished run and the failed one were counted too.
    ASSERT_TRUE(core.waitForRunsStarted(3));
    m->cancelProcessing();
    // The held run can only return after this, and only then can the state become Cancelled.
    core.release();
    ASSERT_TRUE(
        testkit::wait_until([&] { return m->engine().state().is(EngineState::Kind::Cancelled); }));

    // Clears the clip together with what the last runs left: the checkmark and the statistics.
    m->denoiseAnother();
    EXPECT_FALSE(m->inputPath());
    EXPECT_FALSE(m->showCheckmark());
    EXPECT_FALSE(m->lastProcessingStats());
    EXPECT_TRUE(m->engine().state().is(EngineState::Kind::Idle));
}

// A run that waits for another job's use of the core has not begun: the
// elapsed time and the finished run's time count its work only.
TEST_F(SessionTest, AWaitingRunStartsItsClockWhenItBegins) {
    auto m = make();
    m->appear();
    loadReady(*m, clip("w.mov"));
    // The states are set on the engine directly, without a core run, so that the waiting phase can
    // be placed exactly.
    DenoiseEngine &e = m->engine();
    RunProgress waiting;
    waiting.waiting = true;
    e.setState(EngineState::processing(0, 0, 0, QString::fromUtf8("\u2014"), 0));
    e.setState(EngineState::processing(waiting));
    // The engine is processing, but as long as the waiting flag is set there is neither a start
    // time nor a running timer. Cancel must work all the same.
    EXPECT_FALSE(m->processingStartTime());
    EXPECT_FALSE(m->isElapsedTimerActive());
    EXPECT_TRUE(m->appActions().canCancel);
    // These 18 seconds pass while the run waits. The start time is taken afterwards, from the
    // first progress without the flag, so the final 10.5 seconds leave them out.
    clock += 18;
    e.setState(EngineState::processing(0.1, 1, 10, "calculating...", 1));
    ASSERT_TRUE(m->processingStartTime());
    EXPECT_EQ(*m->processingStartTime(), clock);
    clock += 10.5;
    e.setState(EngineState::processing(1, 10, 10, "0s remaining", 1));
    e.setState(EngineState::done(QUrl::fromLocalFile(root + "/Movies/w_denoised.mov")));
    ASSERT_TRUE(m->lastProcessingStats());
    EXPECT_DOUBLE_EQ(m->lastProcessingStats()->elapsed, 10.5);
}

// The output named before a run is the file the run writes, also when an
// earlier output already has the default name.
TEST_F(SessionTest, ARunWritesTheOutputNameShownBeforeIt) {
    auto m = make();
    m->appear();
    loadReady(*m, clip("av.mov"));
    EXPECT_EQ(m->output().outputNameToWrite(), "av_denoised.mov");
    // Puts an earlier output in the way, so the name shown moves on to the next free number.
    touch(root + "/Movies/av_denoised.mov");
    EXPECT_EQ(m->output().outputNameToWrite(), "av_denoised_2.mov");
    core.frames = 3;
    // Keeps the run under way while the shown name is read again. The run has taken _2 by then,
    // and that must not push the name on to _3.
    core.hold();
    m->startDenoise();
    ASSERT_TRUE(core.waitForRunsStarted(1));
    EXPECT_EQ(m->output().outputNameToWrite(), "av_denoised_2.mov")
        << "the run's own claim renumbers it";
    core.release();
    ASSERT_TRUE(
        testkit::wait_until([&] { return m->engine().state().is(EngineState::Kind::Done); }));
    ASSERT_EQ(core.calls().size(), 1u);
    EXPECT_EQ(core.calls()[0].output, (root + "/Movies/av_denoised_2.mov").toStdString());
    // Once the run is done its file counts as an earlier output, and the next name is _3.
    EXPECT_EQ(m->output().outputNameToWrite(), "av_denoised_3.mov");
}

// A tab saved while its run worked comes back saying the run was cut off,
// until the next run, another clip or Dismiss.
TEST_F(SessionTest, ARecoveredTabSaysItsRunWasInterrupted) {
    auto m = make();
    m->appear();
    const QString path = clip("cut.mov");
    loadReady(*m, path);
    const SessionSnapshot before = m->makeSnapshot();
    EXPECT_FALSE(before.runInProgress);
    // Saves the state before the run first, so that the extra save further down can only come from
    // the run itself.
    m->autoSaveTick();
    const std::size_t saves = store.saved.size();
    m->engine().setState(EngineState::processing(0.2, 2, 10, "8s remaining", 1));
    m->autoSaveTick();  // the run's start alone is saved
    ASSERT_EQ(store.saved.size(), saves + 1);
    EXPECT_TRUE(store.saved.back().runInProgress);

    DenoisingSession tab;
    // A session takes its pendingRestore in appear(), not when it is built, so the calls below
    // must come in that order.
    tab.pendingRestore = store.saved.back();
    auto restored = make(tab);
    restored->appear();
    // The restored clip is analysed again like any other, and the notice must still be there once
    // that has ended.
    actions.finishAnalysis();
    EXPECT_TRUE(restored->runInterrupted());
    restored->dismissError();
    EXPECT_FALSE(restored->runInterrupted());

    // Restores the same snapshot a second time, because the notice was used up in the first
    // session. Here a new run must clear it instead of Dismiss.
    auto again = make(tab);
    again->appear();
    actions.finishAnalysis();
    ASSERT_TRUE(again->runInterrupted());
    core.frames = 2;
    again->startDenoise();
    EXPECT_FALSE(again->runInterrupted());

    // A snapshot of a run that was not under way says nothing.
    tab.pendingRestore = before;
    auto quiet = make(tab);
    quiet->appear();
    actions.finishAnalysis();
    EXPECT_FALSE(quiet->runInterrupted());
}

TEST_F(SessionTest, OneRangeRunsSingleManyRangesQueue) {
    auto m = make();
    m->appear();
    loadReady(*m, clip("clip.mov"));
    // A single range needs no queue. It is passed on as the run's start and end frame, and the
    // output name gets no range part.
    m->trim().setSelectedRanges({FrameRange{QUuid::createUuid(), 100, 200}});
    m->startDenoise();
    ASSERT_TRUE(
        testkit::wait_until([&] { return m->engine().state().is(EngineState::Kind::Done); }));
    EXPECT_EQ(core.calls().at(0).config.start_frame, 100);
    EXPECT_EQ(core.calls().at(0).config.end_frame, 200);
    EXPECT_EQ(core.calls().at(0).output, (root + "/Movies/clip_denoised.mov").toStdString());

    // Switched on to show that the items made from several ranges do not take it over.
    m->engine().setUseML(true);
    // Given in the wrong order on purpose: the ranges are sorted by start before they are
    // numbered, so r1 is 0-100.
    m->trim().setSelectedRanges(
        {FrameRange{QUuid::createUuid(), 300, 400}, FrameRange{QUuid::createUuid(), 0, 100}});
    m->startDenoise();
    const auto q = m->engine().queue();
    ASSERT_EQ(q.size(), 2);
    EXPECT_EQ(q[0].outputURL.toLocalFile(), root + "/Movies/clip_denoised_r1_0-100.mov");
    EXPECT_EQ(q[1].outputURL.toLocalFile(), root + "/Movies/clip_denoised_r2_300-400.mov");
    EXPECT_EQ(q[0].startFrame, 0);
    EXPECT_EQ(q[0].endFrame, 100);
    EXPECT_FALSE(q[0].useML);
    // Several ranges of one clip use the concurrent runner and start at once, while startQueue()
    // uses the sequential one.
    EXPECT_EQ(actions.concurrentRuns, 1);
    EXPECT_FALSE(m->appActions().canDenoise);  // the queue runs
}

TEST_F(SessionTest, QueueActions) {
    auto m = make();
    m->appear();
    loadReady(*m, clip("one.mov"));
    m->output().handleOutputPick(root + "/Movies/picked.mkv");
    m->addToQueue();
    // Adding to the queue takes the clip out of the tab, together with the output picked for it,
    // so the next clip cannot write to the same place.
    EXPECT_FALSE(m->inputPath());
    EXPECT_FALSE(m->output().outputPath());
    EXPECT_TRUE(m->engine().state().is(EngineState::Kind::Idle));
    // With no clip loaded both calls do nothing, hence still one item.
    m->startDenoise();
    m->addToQueue();
    EXPECT_EQ(m->engine().queue().size(), 1);  // nothing loaded: nothing added

    loadReady(*m, clip("two.braw", INPUT_FORMAT_BRAW));
    m->trim().setSelectedRanges({FrameRange{QUuid::createUuid(), 5, 50}});
    m->addToQueue();
    const auto q = m->engine().queue();
    ASSERT_EQ(q.size(), 2);
    EXPECT_EQ(q[0].outputURL.toLocalFile(), root + "/Movies/picked.mkv");  // used unchanged
    EXPECT_EQ(q[0].endFrame, -1);
    EXPECT_EQ(q[1].outputURL.toLocalFile(), root + "/Movies/two_denoised.braw");
    // The picker still stands at automatic. The item holds the format worked out for a BRAW input
    // when it was added.
    EXPECT_EQ(q[1].outputFormat, OUTPUT_FORMAT_BRAW);
    EXPECT_EQ(q[1].startFrame, 5);
    EXPECT_EQ(q[1].windowSize, 9);

    m->queue().startQueue();
    EXPECT_TRUE(m->engine().isQueueRunning());
    EXPECT_EQ(actions.sequentialRuns, 1);
    // A second start while the queue runs is ignored, so the count stays at 1.
    m->queue().startQueue();
    EXPECT_EQ(actions.sequentialRuns, 1);
    m->queue().cancelAllQueueItems();
    EXPECT_EQ(actions.queueCancels, 1);
    EXPECT_FALSE(m->engine().isQueueRunning());

    // The cancelled job has not returned yet: no second run beside it.
    {
        QList<QueueItem> running = m->engine().queue();
        // The fake runs no items, so the status of a job that is still busy is put in by hand. The
        // run flag is already false then, so startQueue() has to look at the items as well.
        running[0].status = QueueItemStatus::processing(0.5, 5, 10, "x", 1);
        m->engine().setQueue(running);
        m->queue().startQueue();
        EXPECT_FALSE(m->engine().isQueueRunning());
        EXPECT_EQ(actions.sequentialRuns, 1);
        running[0].status = QueueItemStatus::pending();
        m->engine().setQueue(running);
    }

    // Items are removed by id, so the position in a list read earlier does not matter.
    m->queue().removeQueueItem(q[0].id);
    ASSERT_EQ(m->engine().queue().size(), 1);
    EXPECT_EQ(m->engine().queue()[0].id, q[1].id);
    m->queue().clearQueue();
    EXPECT_TRUE(m->engine().queue().isEmpty());
}

TEST_F(SessionTest, WatchFolderTakesTheSettingsOfTheChoice) {
    prefs->setRememberSettings(false);
    auto m = make();
    m->appear();
    m->setWindowSize(13);
    // No folder, as when a choice is called off, must not start a watch.
    m->queue().chooseWatchFolder(std::nullopt);
    EXPECT_TRUE(actions.watches.empty());
    m->queue().chooseWatchFolder(root + "/clips");
    ASSERT_EQ(actions.watches.size(), 1u);
    // The watch gets the values the tab has at the moment of the choice: the window just set to 13
    // and the strength of 1.5.
    EXPECT_EQ(actions.watches[0].window, 13);
    EXPECT_EQ(actions.watches[0].strength, 1.5f);
    EXPECT_TRUE(m->engine().isWatching());
    m->queue().stopWatchFolder();
    // Stopping is recorded as a second watch call without a folder, with plain values of 9 and 1.0
    // in place of the tab's 13 and 1.5.
    EXPECT_FALSE(actions.watches[1].folder);
    EXPECT_EQ(actions.watches[1].window, 9);
    EXPECT_EQ(actions.watches[1].strength, 1.0f);
    EXPECT_FALSE(m->engine().isWatching());
}

TEST_F(SessionTest, OutputRulesBeforeARun) {
    auto m = make();
    m->appear();
    const QString dng = clip("A002", INPUT_FORMAT_DNG);
    loadReady(*m, dng);
    EXPECT_EQ(m->output().defaultOutputName(), "A002_denoised");
    // With the automatic format a DNG sequence gives a folder of frames, and with ProRes RAW one
    // movie, so the kind of picker changes with the format.
    EXPECT_TRUE(m->output().outputPickerWantsFolder());
    m->output().setOutputFormat(OUTPUT_FORMAT_PRORES_RAW);
    EXPECT_FALSE(m->output().outputPickerWantsFolder());
    EXPECT_EQ(m->output().resolveOutputPath(),
              root + "/Movies/A002_denoised.mov");  // where the others go

    // A chosen place whose folder is gone, and a file where frames go.
    m->output().handleOutputPick(root + "/gone/out.mov");
    m->startDenoise();
    EXPECT_TRUE(m->inputError()->contains(root + "/gone"));
    EXPECT_EQ(m->inputErrorTitle(), "Cannot Write Output");
    EXPECT_EQ(core.runsStarted(), 0);
    // Queueing makes the same check as a run. On a refusal the clip stays in the tab, where a
    // successful add would have cleared it.
    m->addToQueue();
    EXPECT_TRUE(m->engine().queue().isEmpty());
    EXPECT_TRUE(m->inputPath());
    m->output().setOutputFormat(OUTPUT_FORMAT_AUTO);
    EXPECT_FALSE(m->output().outputPath())
        << "a format change drops the output named for the other one";
    // The format is automatic again and the clip a DNG sequence, so the output must be a folder,
    // but a plain file already has that name.
    touch(root + "/Movies/frames");
    m->output().handleOutputPick(root + "/Movies/frames");
    m->startDenoise();
    EXPECT_TRUE(m->inputError()->contains("must be a folder"));
    EXPECT_EQ(core.runsStarted(), 0);

    // A default output directory that names a file is not used.
    touch(root + "/notadir");
    prefs->setDefaultOutputDirectory(root + "/notadir");
    loadReady(*m, clip("c.mov"));
    EXPECT_EQ(m->output().resolveOutputPath(), root + "/Movies/c_denoised.mov");
    // Set while the session is alive: the next resolve already uses it, ahead of the Movies
    // folder.
    library = root + "/clips";
    EXPECT_EQ(m->output().resolveOutputPath(), root + "/clips/c_denoised.mov");
}

TEST_F(SessionTest, HubSelectionAndReset) {
    auto m = make();
    m->appear();
    // Asks for the format that needs the SDK. The fixture reports none, so the alert comes up and
    // the hub stays open.
    m->selectFormat(true);
    EXPECT_TRUE(m->showSDKAlert());
    EXPECT_TRUE(m->showHub());
    QSignalSpy spy(m.get(), &SessionModel::fieldsChanged);
    m->dismissSDKAlert();
    EXPECT_FALSE(m->showSDKAlert());
    ASSERT_EQ(spy.count(), 1);
    // Closing the alert also reports the hub as reset, in the same single signal, so that a view
    // can drop its selection.
    EXPECT_TRUE(spy[0][0].value<QList<SessionField>>().contains(SessionField::hubReset));

    m->selectFormat(false);
    EXPECT_FALSE(m->showHub());
    m->setStrength(0.7f);
    loadReady(*m, clip("x.mov"));
    // The core holds the run, so the tab is left while it is still under way.
    core.hold();
    m->startDenoise();
    ASSERT_TRUE(core.waitForRunsStarted(1));
    m->showFormatHub();
    // Choosing a format from the hub starts a fresh session: clip, frame count and title are
    // reset, while settings such as the strength stay.
    m->selectFormat(false);
    core.release();
    EXPECT_FALSE(m->inputPath());
    EXPECT_EQ(m->frameCount(), 0);
    EXPECT_EQ(m->strength(), 0.7f);
    EXPECT_EQ(titles.back().first, "New Session");
    EXPECT_FALSE(titles.back().second);
    EXPECT_TRUE(m->engine().state().is(EngineState::Kind::Idle));
    // The reset does not wait for the run to return, so the test does, before the fixture and the
    // core in it are destroyed.
    ASSERT_TRUE(testkit::wait_until([&] { return core.runsActive() == 0; }));
    EXPECT_EQ(core.calls().size(), 1u);
}

TEST_F(SessionTest, SnapshotRoundTripAndAutoSave) {
    auto m = make();
    m->appear();
    const QString path = clip("snap.mov");
    loadReady(*m, path);
    const QString lut = root + "/look.cube";
    {
        QFile f(lut);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
    }
    // Sets many fields away from their defaults, so that one forgotten in the snapshot shows up in
    // the comparison further down.
    m->setSelectedPreset(DenoisePreset::light);
    m->setSpatialStrength(0.3f);
    m->engine().setProtectSubjects(true);
    m->engine().setTemporalFilterMode(TemporalFilterMode::VstBilateral);
    m->output().setOutputFormat(OUTPUT_FORMAT_EXR);
    m->preview().loadLUT(lut);
    m->preview().setLutBlend(0.5f);
    m->trim().setSelectedRanges(
        {FrameRange{QUuid::createUuid(), 0, 10}, FrameRange{QUuid::createUuid(), 20, 30}});
    m->output().handleOutputPick(root + "/Movies/out.mov");
    m->selectFormat(false);  // resets the clip: load again for the round trip
    loadReady(*m, path);
    m->trim().setSelectedRanges(
        {FrameRange{QUuid::createUuid(), 0, 10}, FrameRange{QUuid::createUuid(), 20, 30}});
    m->output().handleOutputPick(root + "/Movies/out.mov");

    const SessionSnapshot snap = m->makeSnapshot();
    EXPECT_EQ(snap.presetName, "Light");
    EXPECT_EQ(snap.inputPath, path.toStdString());
    EXPECT_EQ(snap.selectedRanges.size(), 2u);

    DenoisingSession restored;
    restored.pendingRestore = snap;
    auto copy = make(restored);
    copy->appear();
    actions.finishAnalysis();
    SessionSnapshot again = copy->makeSnapshot();
    // Id and time differ with every snapshot. They are copied over so that everything else can be
    // compared in one step.
    again.id = snap.id;
    again.timestamp = snap.timestamp;
    EXPECT_EQ(again, snap);
    EXPECT_NE(copy->trim().selectedRanges()[0].id, m->trim().selectedRanges()[0].id);  // new ids
    ASSERT_TRUE(copy->preview().loadedLUT());

    // Auto-save: once, again only after a hashed change.
    store.saved.clear();
    copy->autoSaveTick();
    EXPECT_EQ(store.saved.size(), 1u);
    copy->autoSaveTick();
    copy->trim().setSelectedRanges({});
    copy->autoSaveTick();
    // Neither a tick without a change nor a change of the ranges alone writes a snapshot, so the
    // count is still 1. The strength is among the values that are compared.
    EXPECT_EQ(store.saved.size(), 1u);
    copy->setStrength(1.9f);
    copy->autoSaveTick();
    EXPECT_EQ(store.saved.size(), 2u);
    EXPECT_TRUE(copy->isAutoSaveActive());
    // Closing a tab stops the auto-save and deletes its snapshot, so a tab closed on purpose is
    // not recovered.
    copy->disappear();
    EXPECT_FALSE(copy->isAutoSaveActive());
    EXPECT_EQ(store.deleted, std::vector<std::string>{copy->session().id.toStdString()});

    // A snapshot whose input moved: settings restored, no input.
    SessionSnapshot moved = snap;
    moved.inputPath = (root + "/elsewhere.mov").toStdString();
    // A preset name nobody knows must not stop the restore; it becomes Custom.
    moved.presetName = "Nonsense";
    DenoisingSession tab;
    tab.pendingRestore = moved;
    auto lost = make(tab);
    lost->appear();
    EXPECT_FALSE(lost->inputPath());
    EXPECT_EQ(lost->selectedPreset(), DenoisePreset::custom);
    // The ranges and the output path come back even though the clip itself could not be found.
    EXPECT_EQ(lost->trim().selectedRanges().size(), 2);
    EXPECT_EQ(lost->output().outputPath(), root + "/Movies/out.mov");

    // A tab with neither a clip nor a queue has nothing to recover: its
    // snapshot goes instead of being written.
    store.saved.clear();
    store.deleted.clear();
    lost->autoSaveTick();
    EXPECT_TRUE(store.saved.empty());
    EXPECT_EQ(store.deleted, std::vector<std::string>{lost->session().id.toStdString()});
}

namespace {
// A LUT that halves every level; empty when it cannot be written.
QString writeHalfLut(const QString &folder) {
    const QString path = folder + "/half.cube";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    // Both entries are 0.5, so any input level gives the same result: 0.5 × 255 is 127.5, cut to
    // 127.
    f.write("LUT_1D_SIZE 2\n0.5 0.5 0.5\n0.5 0.5 0.5\n");
    return path;
}
}  // namespace

TEST_F(SessionTest, LutPreviewAndScopesFollowTheImage) {
    auto m = make();
    m->appear();
    const QString lut = writeHalfLut(root);
    ASSERT_FALSE(lut.isEmpty());
    const QString bad = root + "/bad.cube";
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A table of size 33 needs 33 × 33 × 33 = 35937 entries. Only one is given, which the
        // error message below counts.
        f.write("LUT_3D_SIZE 33\n0 0 0\n");
    }
    // The scope is switched on first, because it is measured only while it is shown.
    m->preview().toggleScope();
    m->preview().loadLUT(lut);
    EXPECT_TRUE(m->preview().lutEnabled());
    EXPECT_TRUE(m->preview().lutAppliedPreview().isNull());  // no preview yet

    m->engine().setPreviewImage(grey(8, 2, 200));
    ASSERT_TRUE(testkit::wait_until(
        [&] { return !m->preview().lutAppliedPreview().isNull() && !m->backgroundBusy(); }));
    EXPECT_EQ(std::uint8_t(m->preview().lutAppliedPreview().rgba[0]), 127);
    EXPECT_EQ(m->preview().displayedImage(), m->preview().lutAppliedPreview());
    ASSERT_TRUE(m->preview().scopeData());
    // The peak lies at 127, the level after the LUT, and not at the 200 of the preview.
    EXPECT_EQ(m->preview().scopeData()->rHist[127], 1.0f);  // measures what is shown

    m->preview().loadLUT(bad);
    EXPECT_EQ(m->inputError(), "Failed to load LUT: Expected 35937 entries, got 1");
    EXPECT_EQ(m->inputErrorTitle(), "Cannot Load LUT");
    EXPECT_TRUE(m->preview().loadedLUT());  // the earlier table stays

    m->preview().setLutBlend(0.0f);
    // At a blend of 0 the result equals the untouched preview, and it is there without waiting for
    // a job.
    EXPECT_EQ(m->preview().lutAppliedPreview(), m->engine().previewImage());

    m->preview().removeLUT();
    EXPECT_FALSE(m->preview().loadedLUT());
    EXPECT_FALSE(m->preview().lutEnabled());
    EXPECT_TRUE(m->preview().lutAppliedPreview().isNull());
    ASSERT_TRUE(testkit::wait_until([&] { return !m->backgroundBusy(); }));
    ASSERT_TRUE(m->preview().scopeData());
    // Without the LUT the scope measures the plain preview again, so the peak is back at 200.
    EXPECT_EQ(m->preview().scopeData()->rHist[200], 1.0f);

    // A new render clears the scope at once.
    m->engine().setPreviewImage({});
    EXPECT_FALSE(m->preview().scopeData());
}

TEST_F(SessionTest, TheScopeIsMeasuredOnlyWhileShown) {
    auto m = make();
    m->appear();
    const QString lut = writeHalfLut(root);
    ASSERT_FALSE(lut.isEmpty());
    PreviewModel &p = m->preview();
    ASSERT_FALSE(p.scopeEnabled());
    // Hidden: neither a new picture nor a LUT change sets a measurement off.
    m->engine().setPreviewImage(grey(8, 2, 200));
    // Without a LUT and with the scope hidden, a new picture starts no background work at all.
    EXPECT_FALSE(m->backgroundBusy());
    p.loadLUT(lut);
    ASSERT_TRUE(testkit::wait_until([&] { return !m->backgroundBusy(); }));
    p.setLutBlend(0.5f);
    ASSERT_TRUE(testkit::wait_until([&] { return !m->backgroundBusy(); }));
    // Hiding the scope must not hold back the LUT, because its picture is the one on screen.
    EXPECT_FALSE(p.lutAppliedPreview().isNull());  // the LUT picture is still made
    EXPECT_FALSE(p.scopeData());

    // Shown: it measures the picture on screen at once, and follows it.
    p.toggleScope();
    ASSERT_TRUE(testkit::wait_until([&] { return p.scopeData().has_value(); }));
    EXPECT_EQ(p.scopeData()->imageWidth, 8);
    p.removeLUT();
    ASSERT_TRUE(testkit::wait_until([&] { return !m->backgroundBusy(); }));
    ASSERT_TRUE(p.scopeData());
    EXPECT_EQ(p.scopeData()->rHist[200], 1.0f);

    // Hidden again: the measurement goes and a new picture is not measured.
    p.toggleScope();
    EXPECT_FALSE(p.scopeData());
    m->engine().setPreviewImage(grey(4, 4, 90));
    // The LUT was removed above, so no job is left that the new picture could start.
    EXPECT_FALSE(m->backgroundBusy());
    EXPECT_FALSE(p.scopeData());
}

TEST_F(SessionTest, PreviewAndScrubRequests) {
    auto m = make();
    m->appear();
    // Nothing is loaded yet, so the request is dropped.
    m->preview().requestPreview();
    EXPECT_TRUE(actions.previews.empty());
    const QString path = clip("p.mov");
    loadReady(*m, path);
    // Loading shows the first frame as shot at once.
    ASSERT_EQ(actions.sourceFrames.size(), 1u);
    // Loading asks for frame 0 by itself, with no preview request from the user.
    EXPECT_EQ(actions.sourceFrames[0], std::make_pair(path, 0));
    EXPECT_EQ(m->preview().previewFrame(), 0);
    EXPECT_FALSE(m->preview().previewIsStale());
    m->engine().setOriginalPreviewImage(grey(4, 2, 90));
    m->setSelectedPreset(DenoisePreset::standard);
    // The slider gives fractions, and the frame is cut to a whole number: 42.7 asks for frame 42.
    m->preview().setPreviewFrameIndex(42.7);
    // The picture is of frame 0 while the slider chooses 42.
    EXPECT_TRUE(m->preview().previewIsStale());
    m->preview().requestPreview();
    ASSERT_EQ(actions.previews.size(), 1u);
    EXPECT_EQ(actions.previews[0].frame, 42);
    EXPECT_EQ(actions.previews[0].window, 11);
    EXPECT_EQ(actions.previews[0].strength, 1.2f);
    // The picture of frame 0 stays, and says so, until the render arrives.
    EXPECT_EQ(m->preview().previewFrame(), 0);
    m->engine().setPreviewImage(grey(4, 2, 80));
    // The picture takes the number of the frame that was asked for, and only when it arrives.
    // Until then the old number has to stay with the old picture.
    EXPECT_EQ(m->preview().previewFrame(), 42);
    EXPECT_FALSE(m->preview().previewIsStale());
    // A render asked for before another clip loaded does not name that clip's
    // picture: the new clip starts at its first frame.
    m->preview().setPreviewFrameIndex(7);
    m->preview().requestPreview();
    loadReady(*m, clip("q.mov"));
    EXPECT_EQ(m->preview().previewFrameIndex(), 0.0);
    m->engine().setPreviewImage(grey(4, 2, 70));
    // Frame 7 was asked for on the clip before, so the late picture must not be labelled with it.
    EXPECT_EQ(m->preview().previewFrame(), 0);
    EXPECT_FALSE(m->preview().previewIsStale());
    m->trim().scrubTo(249);
    EXPECT_EQ(m->trim().scrubFrame(), 249.0);
    EXPECT_EQ(actions.scrubRequests.back(), 249);

    // The trim slider edits the session's ranges and scrubs through it.
    TrimSliderModel slider = m->makeTrimSlider();
    slider.addRange();
    slider.addRange();
    ASSERT_EQ(m->trim().selectedRanges().size(), 2);
    EXPECT_EQ(m->trim().selectedRanges()[1].start, 10);
    // Adding a range also scrubs to its start, so the viewer shows where it begins.
    EXPECT_EQ(m->trim().scrubFrame(), 10.0);
    // The track is 1000 wide for 100 frames, 10 to a frame. The drag starts at 200, which is frame
    // 20, and ends at 500, so the range now ends at 50. The frame shown is 49, because the end is
    // exclusive.
    slider.dragChanged({200, 0}, {500, 0}, {300, 0}, 1000);  // right edge of the second range
    EXPECT_EQ(m->trim().selectedRanges()[1].end, 50);
    EXPECT_EQ(actions.scrubRequests.back(), 49);
    slider.clearRanges();
    EXPECT_TRUE(m->trim().selectedRanges().isEmpty());
    // Clearing the ranges leaves the scrub position where the last drag put it.
    EXPECT_EQ(m->trim().scrubFrame(), 49.0);
}

}  // namespace
