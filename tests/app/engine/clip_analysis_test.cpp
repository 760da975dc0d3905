/*
 * Checks the noise-profile lookup on its own, then the clip analysis that uses it, with the
 * engine's two core probes replaced by scripted ones. A test registers a script for a path, starts
 * analyze and steers the probes through gates, so that it can look at the engine while a probe is
 * still running or let results arrive late. The probes run beside the test, so the scripts and the
 * list of probed paths are shared under a mutex. Scripts must be registered before analyze is
 * called, because a path without one gets a default, empty script.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/engine/CameraNoiseProfiles.h"
#include "app/engine/DenoiseEngine.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;
using Kind = EngineState::Kind;

namespace {

// A door a probe waits at until the test opens it (bounded, so a broken test
// cannot hang the suite).
struct Gate {
    // The gate opens once and stays open, so a release that comes before pass is not lost and
    // several waiters can go through.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
        // then go to sleep.
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> l(m);
        // The result of the wait is ignored: after 30 seconds the probe goes on as if the gate had
        // been opened.
        cv.wait_for(l, std::chrono::seconds(30), [&] { return open; });
    }
};

// What one clip's probes give, keyed by path.
struct ClipScript {
    std::string camera;
    int iso = 0;
    // Result codes of 0 stand for success; the failure test uses -1.
    int cameraResult = 0;
    float median = 0, maximum = 0;
    int motionResult = 0;
    // Scripts are copied into the rig and again for each probe. Shared pointers make all copies
    // refer to the same gate, so a test can release it through its own local script.
    std::shared_ptr<Gate> cameraGate, motionGate;
};

// The engine is declared last and is therefore destroyed first, while the preferences, logger,
// scripts and mutex that it and its probes use still exist. The probes capture this, so a Rig must
// stay where it was built.
struct Rig {
    TempDir dir;
    FakeCore core;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<ErrorLogger> logger;
    std::mutex mutex;
    std::map<std::string, ClipScript> clips;
    std::vector<std::string> probedPaths;
    std::unique_ptr<DenoiseEngine> engine;

    Rig() {
        ensure_qt_app();
        prefs = std::make_unique<Preferences>(QString::fromStdString(dir.file("prefs.ini")));
        logger = std::make_unique<ErrorLogger>(QString::fromStdString(dir.file("logs")));
        EngineServices s;
        s.core = core.api();
        s.preferences = prefs.get();
        s.logger = logger.get();
        s.core.probe_camera_metadata = [this](const char *path, char *camera, std::int32_t cap,
                                              std::int32_t *iso) -> std::int32_t {
            // The script is copied under the lock and the gate is waited on without it. Waiting
            // with the lock held would block the lookups of other clips' probes and the
            // registration of new scripts.
            const ClipScript c = script(path);
            if (c.cameraGate) c.cameraGate->pass();
            // Cuts the name to the caller's buffer size and terminates it.
            std::snprintf(camera, static_cast<std::size_t>(cap), "%s", c.camera.c_str());
            *iso = c.iso;
            return c.cameraResult;
        };
        s.core.probe_motion = [this](const char *path, float *median, float *max,
                                     MotionProbeProgressCallback cb, void *ctx) -> std::int32_t {
            const ClipScript c = script(path);
            *median = 0;
            *max = 0;
            // Reports step 1 of 4 before the gate. This is the progress of 0.25 that the tests
            // wait for to know that the motion probe is running and held.
            if (cb) cb(1, 4, ctx, 0.5f);
            if (c.motionGate) c.motionGate->pass();
            if (cb) cb(4, 4, ctx, 0.5f);
            *median = c.median;
            *max = c.maximum;
            // The scripted figures are written even when the result is a failure, so a test can
            // show that the engine goes by the result code and not by the values.
            return c.motionResult;
        };
        engine = std::make_unique<DenoiseEngine>(std::move(s));
    }

    ClipScript script(const char *path) {
        // Called from the probes as well as guarded against clip(). The subscript below creates a
        // default script for an unknown path, which yields an empty camera, ISO 0 and zero motion.
        std::lock_guard<std::mutex> l(mutex);
        probedPaths.emplace_back(path);
        return clips[path];
    }

    std::string clip(const std::string &name, ClipScript c) {
        // The key is the full path inside the temporary directory, so a probe finds the script
        // only when it is handed exactly that path.
        const std::string path = dir.file(name);
        std::lock_guard<std::mutex> l(mutex);
        clips[path] = std::move(c);
        return path;
    }

    bool waitReady() {
        // Ready alone is not enough: with no jobs left, the probes have returned too, so a test
        // may read probedPaths without taking the lock.
        return wait_until(
            [&] { return engine->state().is(Kind::Ready) && engine->jobs().isEmpty(); });
    }
};

}  // namespace

TEST(CameraNoiseProfiles, InterpolatesWithClampingAtBothEnds) {
    const auto &rows = cameraNoiseProfiles();
    ASSERT_EQ(rows.size(), 9u);
    struct Case {
        std::size_t row;
        int iso;
        float level;
    } cases[] = {
        {0, 50, 0.8f},     {0, 100, 0.8f}, {0, 150, 0.9f}, {0, 300, 1.25f},   {0, 25600, 22.0f},
        {0, 51200, 22.0f}, {8, 0, 0.6f},   {1, 64, 0.5f},  {7, 38400, 16.5f},
    };
    // Row 0 gives 0.8 at ISO 50 as it does at 100, and 22 at 51200 as at 25600: past its ends a
    // curve is held level instead of being extended. ISO 150 and 300 fall between points.
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(interpolateCurve(c.iso, rows[c.row].points), c.level)
            << "row " << c.row + 1 << " ISO " << c.iso;
    // An empty curve answers 0, and a single point gives its own level at any ISO, here 3 at 800
    // although the point lies at 400.
    EXPECT_EQ(interpolateCurve(800, {}), 0.0f);
    EXPECT_EQ(interpolateCurve(800, {{400, 3.0f}}), 3.0f);
    // Out of order: no bracketing pair, the last point's level.
    EXPECT_EQ(interpolateCurve(300, {{100, 1.0f}, {800, 4.0f}, {200, 2.0f}}), 2.0f);
}

TEST(CameraNoiseProfiles, FirstMatchingRowWins) {
    // Row order matters where one name contains another: "Canon EOS R5 C" also contains "Canon EOS
    // R5", so the longer name has to be tried first. The Nikon rows cover spellings with and
    // without the space after the Z.
    struct Case {
        const char *camera;
        const char *profile;  // null: no match
    } cases[] = {
        {"NIKON CORPORATION NIKON Z 6_2", "Nikon Z6 / Z6 II / Z6 III"},
        {"Nikon Z8", "Nikon Z8 / Z9"},
        {"NIKON Z 9", "Nikon Z8 / Z9"},
        {"Nikon Z5", "Nikon Z5"},
        {"Canon Canon EOS R5 C", "Canon EOS R5 C"},
        {"Canon EOS R5", "Canon EOS R5"},
        {"Canon EOS R3", "Canon EOS R3"},
        {"Panasonic DC-GH6", "Panasonic S1H / S5 / GH6"},
        {"SONY ILME-FX3", "Sony A7S III / FX3 / FX6"},
        {"RED V-RAPTOR 8K VV", "RED Komodo / V-Raptor"},
        {"Apple iPhone 15 Pro", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        const auto s = suggestNoise(QString::fromUtf8(c.camera), 800);
        // A null profile means that no suggestion at all may come back, not one with an empty
        // name.
        if (!c.profile) {
            EXPECT_FALSE(s.has_value()) << c.camera;
            continue;
        }
        ASSERT_TRUE(s.has_value()) << c.camera;
        EXPECT_EQ(s->profileName, QString::fromUtf8(c.profile)) << c.camera;
    }
}

TEST(ClipAnalysis, PublishesMotionCameraAndSuggestionThenReady) {
    Rig rig;
    ClipScript c;
    c.camera = "NIKON CORPORATION NIKON Z 6_2";
    // ISO 300 on the first profile row gives the 1.25 checked below, the same value as in the
    // interpolation table.
    c.iso = 300;
    c.median = 1.5f;
    c.maximum = 4.0f;
    // Holds the motion probe so that the Analyzing state can be observed; without the gate the
    // analysis might be over before the first check.
    c.motionGate = std::make_shared<Gate>();
    const std::string path = rig.clip("-clip.mov", c);

    // A relative name that begins with "-" reaches the probes absolute.
    const QString cwd = QDir::currentPath();
    // The working directory is put back as soon as analyze returns, so the relative name must be
    // resolved inside that call. A probe that resolved it later would look in the wrong directory.
    QDir::setCurrent(QString::fromStdString(rig.dir.path()));
    rig.engine->analyze(QStringLiteral("-clip.mov"));
    QDir::setCurrent(cwd);

    EXPECT_TRUE(rig.engine->state().is(Kind::Analyzing));
    // The poller shows the probe's progress while it waits.
    ASSERT_TRUE(wait_until([&] { return rig.engine->state() == EngineState::analyzing(0.25); }));
    c.motionGate->release();
    ASSERT_TRUE(rig.waitReady());
    EXPECT_EQ(rig.engine->motionAvg(), 1.5f);
    EXPECT_EQ(rig.engine->motionMax(), 4.0f);
    EXPECT_EQ(rig.engine->cameraModel(), QStringLiteral("NIKON CORPORATION NIKON Z 6_2"));
    EXPECT_EQ(rig.engine->detectedISO(), 300);
    ASSERT_TRUE(rig.engine->suggestedSigma().has_value());
    EXPECT_FLOAT_EQ(*rig.engine->suggestedSigma(), 1.25f);
    EXPECT_EQ(rig.engine->matchedProfile(), QStringLiteral("Nikon Z6 / Z6 II / Z6 III"));
    // Covers both probes, since each of them records the path it was given.
    for (const std::string &p : rig.probedPaths) EXPECT_EQ(p, path);
}

TEST(ClipAnalysis, ProbeFailuresLeaveZeroMotionAndNoCamera) {
    Rig rig;
    ClipScript c;
    c.camera = "Canon EOS R5";
    c.iso = 800;
    c.cameraResult = -1;  // the metadata tool could not be started
    c.median = 3;
    c.motionResult = -1;
    // A leftover value, so that the 0 checked below proves that the analysis cleared it. The
    // failed probe's median of 3 must not show up either.
    rig.engine->setMotionAvg(7);
    rig.engine->analyze(QString::fromStdString(rig.clip("a.mov", c)));
    ASSERT_TRUE(rig.waitReady());
    EXPECT_EQ(rig.engine->motionAvg(), 0.0f);
    EXPECT_EQ(rig.engine->motionMax(), 0.0f);
    EXPECT_FALSE(rig.engine->cameraModel().has_value());
    EXPECT_FALSE(rig.engine->suggestedSigma().has_value());
}

TEST(ClipAnalysis, IsoZeroIsNotPublishedButTheCurveStillAnswers) {
    Rig rig;
    ClipScript red;
    red.camera = "RED KOMODO 6K";
    rig.engine->analyze(QString::fromStdString(rig.clip("red.mov", red)));
    ASSERT_TRUE(rig.waitReady());
    EXPECT_FALSE(rig.engine->detectedISO().has_value());
    // The script leaves the ISO at 0, which the engine treats as not detected. The profile is
    // still matched, and its curve at 0 is clamped to the first level, 0.6.
    EXPECT_EQ(rig.engine->suggestedSigma(), 0.6f);
    EXPECT_EQ(rig.engine->matchedProfile(), QStringLiteral("RED Komodo / V-Raptor"));

    ClipScript other;
    other.camera = "Apple iPhone";
    other.iso = 640;
    // Clears the RED clip's suggestion, so that the empty one below belongs to the unmatched
    // phone.
    rig.engine->reset();
    rig.engine->analyze(QString::fromStdString(rig.clip("phone.mov", other)));
    ASSERT_TRUE(rig.waitReady());
    EXPECT_EQ(rig.engine->cameraModel(), QStringLiteral("Apple iPhone"));
    EXPECT_EQ(rig.engine->detectedISO(), 640);
    EXPECT_FALSE(rig.engine->suggestedSigma().has_value());
    EXPECT_FALSE(rig.engine->matchedProfile().has_value());
}

TEST(ClipAnalysis, LateResultsOfAnEarlierClipAreDropped) {
    Rig rig;
    ClipScript first;
    first.camera = "Canon EOS R5";
    first.iso = 1600;
    first.median = 9;
    first.maximum = 9;
    first.cameraGate = std::make_shared<Gate>();
    first.motionGate = std::make_shared<Gate>();
    ClipScript second;
    second.camera = "SONY ILME-FX3";
    second.iso = 800;
    second.median = 2;
    second.maximum = 3;
    second.motionGate = std::make_shared<Gate>();

    rig.engine->analyze(QString::fromStdString(rig.clip("first.mov", first)));
    // Waits until the first clip's motion probe is really under way. Resetting earlier might
    // cancel it before it started, and there would be no late result to drop.
    ASSERT_TRUE(wait_until([&] { return rig.engine->state() == EngineState::analyzing(0.25); }));
    rig.engine->reset();
    rig.engine->analyze(QString::fromStdString(rig.clip("second.mov", second)));
    // The second clip's camera arrives; then the first clip's probes end.
    ASSERT_TRUE(wait_until([&] { return rig.engine->cameraModel().has_value(); }));
    first.cameraGate->release();
    first.motionGate->release();
    // The one job left is the second clip's motion probe, still at its gate. Once the others are
    // gone, the first clip's results have had their chance to arrive.
    ASSERT_TRUE(wait_until([&] { return rig.engine->jobs().size() == 1; }));
    // Neither the first clip's camera nor its motion got through, and the
    // second analysis is still analysing with its poller going.
    EXPECT_EQ(rig.engine->cameraModel(), QStringLiteral("SONY ILME-FX3"));
    EXPECT_EQ(rig.engine->suggestedSigma(), 1.5f);
    EXPECT_TRUE(rig.engine->state().is(Kind::Analyzing));
    EXPECT_EQ(rig.engine->motionAvg(), 0.0f);
    // Sets the progress back by hand. Only a poller that is still running for the second clip can
    // bring it to 0.25 again.
    rig.engine->setState(EngineState::analyzing(0));
    ASSERT_TRUE(wait_until([&] { return rig.engine->state() == EngineState::analyzing(0.25); }));

    second.motionGate->release();
    ASSERT_TRUE(rig.waitReady());
    EXPECT_EQ(rig.engine->motionAvg(), 2.0f);
    EXPECT_EQ(rig.engine->motionMax(), 3.0f);
    EXPECT_EQ(rig.engine->detectedISO(), 800);
}

TEST(ClipAnalysis, CancelledAnalysisPublishesNothing) {
    Rig rig;
    ClipScript c;
    c.camera = "Nikon Z5";
    c.median = 5;
    c.cameraGate = std::make_shared<Gate>();
    c.motionGate = std::make_shared<Gate>();
    rig.engine->analyze(QString::fromStdString(rig.clip("c.mov", c)));
    // Both probes are given closed gates, so neither can deliver a result before the cancel and
    // the reset.
    rig.engine->cancelAnalysis();
    rig.engine->reset();
    c.cameraGate->release();
    c.motionGate->release();
    // Without this wait the checks below could pass simply because the late results had not
    // arrived yet.
    ASSERT_TRUE(wait_until([&] { return rig.engine->jobs().isEmpty(); }));
    EXPECT_TRUE(rig.engine->state().is(Kind::Idle));
    EXPECT_FALSE(rig.engine->cameraModel().has_value());
    EXPECT_EQ(rig.engine->motionAvg(), 0.0f);
}
