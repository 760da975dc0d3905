/*
 * Drives a ModelSession over a fake core and checks that loading a clip reaches the engine's
 * analysis, and that a preview request reaches the core. The probes are replaced with fixed
 * answers, so the expected motion, camera and sigma are known beforehand. Results arrive
 * asynchronously, hence the waits between the steps.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cstdio>

#include "app/engine/ScrubThumbnails.h"
#include "app/shell/ModelSession.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// A session made by the shell runs the engine's own analysis, scrub
// thumbnails and previews.
TEST(ModelSession, LoadingAClipRunsTheEnginesAnalysis) {
    ensure_qt_app();
    TempDir dir;
    // A single zero byte: the file only has to exist, as the probes below answer without reading
    // it.
    write_file(dir.file("clip.mov"), {0});
    FakeCore core;
    SessionModel::Deps deps;
    deps.engineServices.core = core.api();
    // The probes are replaced in the table held by deps, which must happen before deps is moved
    // into the session.
    deps.engineServices.core.probe_camera_metadata = [](const char *, char *camera,
                                                        std::int32_t cap, std::int32_t *iso) {
        // Bounded by the caller's capacity, so a longer name would be cut and still terminated.
        std::snprintf(camera, static_cast<std::size_t>(cap), "%s", "Canon EOS R5 C");
        *iso = 800;
        return std::int32_t{0};
    };
    deps.engineServices.core.probe_motion = [](const char *, float *median, float *max,
                                               MotionProbeProgressCallback, void *) {
        *median = 0.75f;
        *max = 2.0f;
        return std::int32_t{0};
    };
    deps.moviesDir = QString::fromStdString(dir.path());
    deps.tempDir = QString::fromStdString(dir.path());
    deps.libraryFolder = [] { return std::optional<QString>(); };
    DenoisingSession session;
    ModelSession port(std::move(deps), std::move(session));
    DenoiseEngine &engine = port.model().engine();

    port.loadInput(QUrl::fromLocalFile(QString::fromStdString(dir.file("clip.mov"))));
    // Waits for the profile as well as the Ready state, so the checks below do not depend on which
    // comes first.
    ASSERT_TRUE(wait_until([&] {
        return engine.state().is(EngineState::Kind::Ready) && engine.matchedProfile().has_value();
    }));
    // Exact comparison is fine here, since 0.75 has an exact binary form.
    EXPECT_EQ(engine.motionAvg(), 0.75f);
    EXPECT_EQ(engine.matchedProfile(), QStringLiteral("Canon EOS R5 C"));
    EXPECT_FLOAT_EQ(*engine.suggestedSigma(), 2.0f);
    // The scrub generator was prepared for the clip.
    EXPECT_EQ(engine.scrubGeneratorURL(),
              QUrl::fromLocalFile(QString::fromStdString(dir.file("clip.mov"))));
    // The preview goes to the core (the fake fails it, as a broken clip would).
    port.model().preview().requestPreview();
    ASSERT_TRUE(wait_until([&] { return engine.state().is(EngineState::Kind::Failed); }));
    EXPECT_EQ(engine.state().message, QStringLiteral("Preview failed: Could not open input file."));
    // The failed state alone does not end the test; the job list must empty too, while the fake
    // core and folder still exist.
    ASSERT_TRUE(wait_until([&] { return engine.jobs().isEmpty(); }));
}
