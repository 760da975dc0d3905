/*
 * Drives the engine through whole runs: how settings become a core configuration, what progress
 * and end states it publishes, which feedback follows, and how cancelling, resetting and quitting
 * treat running jobs. Most runs use a fake core that can be held, paused, slowed or made to fail,
 * so a test can act at a known point of the run; a few use the real core on small clips. A run is
 * started on the test's thread and works elsewhere, so the tests wait for a state or a job count
 * before they check results.
 */
#include <gtest/gtest.h>
#include <fstream>

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "accel/accel_bridge.h"
#include "app/engine/DenoiseEngine.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "app/engine/RunTexts.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "core/formats/prores_raw/mov_reader.h"
#include "tests/app/engine/engine_rig.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/RecordingDesktopFeedback.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/sample_clip.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;
using Kind = EngineState::Kind;

// Pins the values a fresh engine shows before any clip is loaded, including that no progress
// object exists until a run has started.
TEST(DenoiseEngine, NewEngineHasItsDefaults) {
    Rig rig;
    const DenoiseEngine &e = *rig.engine;
    EXPECT_EQ(e.state(), EngineState::idle());
    EXPECT_EQ(e.scrubFPS(), 30.0f);
    EXPECT_TRUE(e.autoDarkFrame());
    EXPECT_EQ(e.watchStrength(), 1.5f);
    EXPECT_EQ(e.watchWindowSize(), 15);
    EXPECT_EQ(e.watchSpatialStrength(), 0.0f);
    EXPECT_FALSE(e.cameraModel() || e.detectedISO() || e.suggestedSigma() || e.matchedProfile());
    EXPECT_TRUE(e.previewImage().isNull() && e.scrubThumbnail().isNull());
    EXPECT_TRUE(e.darkFrameURL().isEmpty() && e.watchFolderURL().isEmpty());
    EXPECT_TRUE(e.queue().isEmpty());
    EXPECT_FALSE(e.useML() || e.protectSubjects() || e.invertMask() || e.isQueueRunning());
    EXPECT_TRUE(e.isGPUAvailable());
    EXPECT_FALSE(e.isMLAvailable());
    EXPECT_FALSE(e.progressState());
}

TEST(DenoiseEngine, ProgressCallbackStoresCountersAndReturnsCancel) {
    // A null context is accepted and reads as not cancelled.
    EXPECT_EQ(progressCallback(3, 9, nullptr), 0);
    ProgressState p;
    EXPECT_EQ(progressCallback(3, 9, &p), 0);
    p.requestCancel();
    // The counters are stored even on the call that reports the cancel. The returned 1 is what
    // tells the core to stop.
    EXPECT_EQ(progressCallback(4, 9, &p), 1);
    EXPECT_EQ(p.current.load(), 4);
    EXPECT_EQ(p.total.load(), 9);
}

TEST(DenoiseEngine, ErrorAndRemainingTimeTexts) {
    EXPECT_EQ(RunTexts::errorMessage(-1), "Could not open input file.");
    EXPECT_EQ(RunTexts::errorMessage(-2), "Could not create output file.");
    EXPECT_EQ(RunTexts::errorMessage(-3), "Out of memory.");
    EXPECT_EQ(RunTexts::errorMessage(-4), "Encoding error during processing.");
    EXPECT_EQ(RunTexts::errorMessage(-5), "Cancelled.");
    // Only -1 to -5 have texts of their own. Zero, although it means success elsewhere, and codes
    // beyond the range fall through to the numbered text.
    EXPECT_EQ(RunTexts::errorMessage(0), "Unknown error (0).");
    EXPECT_EQ(RunTexts::errorMessage(-6), "Unknown error (-6).");

    using namespace std::chrono;
    const auto t0 = ProgressState::Clock::time_point{} + hours(1);
    // The remaining time is the elapsed time per frame times the frames left: 10 of 22 frames in
    // 10 s leaves 12 s, and 4 of 129 in 4 s leaves 125 s, shown as 2m 5s. Fractions are dropped,
    // so 59.9 s reads 59s. At frame 2, or with an unknown total, no estimate is given. The last
    // row would come to some 6.7e16 s and is cut to 1,000,000,000 s.
    struct Row {
        std::int64_t frame, total;
        duration<double> elapsed;
        const char *text;
    } rows[] = {
        {2, 100, seconds(10), "calculating..."},
        {50, 0, seconds(10), "calculating..."},
        {10, 69, duration<double>(10.0 * 59.9 / 59.0), "59s remaining"},  // 59.9 s left
        {10, 70, seconds(10), "1m 0s remaining"},                         // exactly 60 s
        {10, 22, seconds(10), "12s remaining"},
        {4, 129, seconds(4), "2m 5s remaining"},
        // A frame count past the total never reads as negative time.
        {120, 100, seconds(10), "0s remaining"},
        // An enormous remaining time is clamped, not converted out of range.
        {3, 2000000000, seconds(100000000), "16666666m 40s remaining"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(RunTexts::etaText(r.frame, r.total, t0,
                                    t0 + duration_cast<ProgressState::Clock::duration>(r.elapsed)),
                  r.text)
            << r.frame << "/" << r.total;
}

TEST(DenoiseEngine, QueueItemsCompareByIdAndStatus) {
    QueueItem a;
    QueueItem b = a;
    b.outputURL = QUrl::fromLocalFile("/elsewhere.mov");
    // Equality looks at the id and the status, so a changed output path goes unnoticed by == and
    // shows only in sameAs. Code that must react to other edits needs the latter.
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.sameAs(b));
    b.status = QueueItemStatus::processing(0, 0, 0, "—", 0);
    EXPECT_NE(a, b);
    // Two default items differ because each gets its own id.
    EXPECT_NE(QueueItem(), QueueItem());
    EXPECT_EQ(EngineState::failed("x"), EngineState::failed("x"));
    EXPECT_NE(EngineState::failed("x"), EngineState::failed("y"));
    EXPECT_NE(EngineState::done(QUrl::fromLocalFile("/a")),
              EngineState::done(QUrl::fromLocalFile("/b")));
}

TEST(DenoiseEngine, ConfigurationRule) {
    struct Row {
        const char *name;
        // Each row changes the engine, the preferences or the job before the start, and check
        // looks at the configuration that reached the fake core.
        std::function<void(DenoiseEngine &, Preferences &, JobSpec &)> setup;
        std::function<void(const FakeCore::Call &)> check;
    } rows[] = {
        {"whole clip with the engine's defaults", [](DenoiseEngine &, Preferences &, JobSpec &) {},
         [](const FakeCore::Call &c) {
             EXPECT_EQ(c.config.window_size, 11);
             EXPECT_EQ(c.config.strength, 1.2f);
             EXPECT_EQ(c.config.noise_sigma, 0.0f);
             EXPECT_EQ(c.config.spatial_strength, 0.25f);
             EXPECT_EQ(c.config.use_ml, 0);
             EXPECT_FALSE(c.darkFramePath);
             EXPECT_EQ(c.config.auto_dark_frame, 1);
             // Whether a hot-pixel profile exists depends on the machine, so the test compares
             // against the engine's own lookup instead of a fixed answer.
             EXPECT_EQ(c.hotPixelPath.has_value(),
                       DenoiseEngine::hotPixelProfilePath().has_value());
             EXPECT_EQ(c.config.detected_iso, 0);
             EXPECT_EQ(c.config.use_cnn_postfilter, 0);
             EXPECT_EQ(c.config.protect_subjects, 0);
             EXPECT_EQ(c.config.invert_mask, 0);
             EXPECT_EQ(c.config.motion_avg, 0.0f);
             // Start 0 with end -1 stands for the whole clip.
             EXPECT_EQ(c.config.start_frame, 0);
             EXPECT_EQ(c.config.end_frame, -1);
             EXPECT_EQ(c.config.temporal_filter_mode, TemporalFilterMode::Nlm);
             EXPECT_EQ(c.config.output_format, OUTPUT_FORMAT_AUTO);
             EXPECT_EQ(c.config.collect_training_data, 0);  // consent absent
         }},
        {"one range, engine settings, consent on",
         [](DenoiseEngine &e, Preferences &p, JobSpec &s) {
             s.startFrame = 12;
             s.endFrame = 40;
             s.outputFormat = OUTPUT_FORMAT_DNG;
             e.setDetectedISO(800);
             e.setProtectSubjects(true);
             e.setInvertMask(true);
             e.setMotionAvg(2.5f);
             e.setTemporalFilterMode(TemporalFilterMode::VstBilateral);
             // The consent is stored in the preferences, not in the engine or the job, so the
             // configuration has to consult them when the job is prepared.
             p.setTrainingDataConsent(true);
         },
         [](const FakeCore::Call &c) {
             EXPECT_EQ(c.config.start_frame, 12);
             EXPECT_EQ(c.config.end_frame, 40);
             EXPECT_EQ(c.config.output_format, OUTPUT_FORMAT_DNG);
             EXPECT_EQ(c.config.detected_iso, 800);
             EXPECT_EQ(c.config.protect_subjects, 1);
             EXPECT_EQ(c.config.invert_mask, 1);
             EXPECT_EQ(c.config.motion_avg, 2.5f);
             EXPECT_EQ(c.config.temporal_filter_mode, TemporalFilterMode::VstBilateral);
             EXPECT_EQ(c.config.collect_training_data, 1);
         }},
        {"ML on: window 5 whatever the setting",
         [](DenoiseEngine &e, Preferences &, JobSpec &s) {
             e.setUseML(true);
             // The job asks for 13, and ML must override it with 5.
             s.windowSize = 13;
         },
         [](const FakeCore::Call &c) {
             EXPECT_EQ(c.config.window_size, 5);
             EXPECT_EQ(c.config.use_ml, 1);
         }},
        {"a dark frame turns the automatic one off",
         [](DenoiseEngine &e, Preferences &, JobSpec &) {
             e.setDarkFrameURL(QUrl::fromLocalFile("/clips/dark frame.mov"));
         },
         [](const FakeCore::Call &c) {
             // The path reaches the core as a plain local path, with the space kept and not
             // percent-encoded as in a URL.
             EXPECT_EQ(c.darkFramePath, std::optional<std::string>("/clips/dark frame.mov"));
             EXPECT_EQ(c.config.auto_dark_frame, 0);
         }},
        {"automatic dark frame off",
         [](DenoiseEngine &e, Preferences &, JobSpec &) { e.setAutoDarkFrame(false); },
         [](const FakeCore::Call &c) { EXPECT_EQ(c.config.auto_dark_frame, 0); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh rig for each row keeps one row's settings out of the next.
        Rig rig;
        JobSpec s = rig.spec();
        row.setup(*rig.engine, *rig.prefs, s);
        ASSERT_TRUE(rig.engine->startSingleRun(s));
        // Later changes of the engine's settings do not reach a prepared job.
        rig.engine->setTemporalFilterMode(TemporalFilterMode{7});
        ASSERT_TRUE(rig.waitForEnd(*rig.engine));
        ASSERT_EQ(rig.core.calls().size(), 1u);
        EXPECT_NE(rig.core.calls()[0].config.temporal_filter_mode, TemporalFilterMode{7});
        row.check(rig.core.calls()[0]);
    }
}

TEST(DenoiseEngine, RemuxDecision) {
    struct Row {
        // With output format 0 the input decides: ProRes RAW and CRM are remuxed, BRAW and DNG are
        // not. Formats 1 and 4 are remuxed in the rows given, while 2, 3 and 5 are not.
        int outputFormat, inputFormat;
        bool remux;
    } rows[] = {
        {0, INPUT_FORMAT_PRORES_RAW_MOV, true},
        {0, INPUT_FORMAT_BRAW, false},
        {0, INPUT_FORMAT_DNG, false},
        {0, INPUT_FORMAT_CRM, true},
        {1, INPUT_FORMAT_DNG, true},
        {1, INPUT_FORMAT_BRAW, true},
        {3, INPUT_FORMAT_PRORES_RAW_MOV, false},
        {2, INPUT_FORMAT_DNG, false},
        {4, INPUT_FORMAT_PRORES_RAW_MOV, true},
        {5, INPUT_FORMAT_DNG, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(DenoiseEngine::remuxFlag(OutputFormat{r.outputFormat}, r.inputFormat), r.remux)
            << r.outputFormat << " from " << r.inputFormat;

    // The remux runs after a finished core call, with the range's first frame,
    // and is asked again of the input's kind: a CinemaDNG source never is.
    Rig rig;
    QStringList remuxed;
    // Stands in for the remux and records each call as output<source@first frame, so one
    // comparison covers the arguments and the number of calls.
    auto engine = rig.make([&](const QString &out, const QString &src, std::int32_t first) {
        remuxed << QStringLiteral("%1<%2@%3").arg(out, src).arg(first);
    });
    JobSpec s = rig.spec();
    s.outputFormat = OUTPUT_FORMAT_PRORES_RAW;
    s.startFrame = 4;
    s.endFrame = 9;
    ASSERT_TRUE(engine->startSingleRun(s));
    ASSERT_TRUE(rig.waitForEnd(*engine));
    // The range starts at frame 4, and the remux has to be told so to line the output up with the
    // right source frames.
    EXPECT_EQ(remuxed, QStringList{s.outputPath + "<" + s.inputPath + "@4"});
    // From here the fake core reports the input as DNG. The job still asks for the same output
    // format, so only the input's kind can stop the remux.
    rig.core.defaultFormat = INPUT_FORMAT_DNG;
    ASSERT_TRUE(engine->startSingleRun(s));
    ASSERT_TRUE(rig.waitForEnd(*engine));
    EXPECT_EQ(remuxed.size(), 1);
    rig.core.defaultFormat = INPUT_FORMAT_PRORES_RAW_MOV;
    // The input is remuxable again, so the failed result alone has to keep the remux from running
    // on an unfinished output.
    rig.core.result = -4;
    ASSERT_TRUE(engine->startSingleRun(s));
    ASSERT_TRUE(rig.waitForEnd(*engine));
    EXPECT_EQ(remuxed.size(), 1);
}

TEST(DenoiseEngine, SuccessEndsDoneWithFeedbackThenFlush) {
    Rig rig;
    QSignalSpy states(rig.engine.get(), &DenoiseEngine::stateChanged);
    const JobSpec s = rig.spec("clip_denoised.mov");
    ASSERT_TRUE(rig.engine->startSingleRun(s));
    // The state changes within startSingleRun itself, before the poll has run, so the remaining
    // time is still the dash placeholder.
    ASSERT_EQ(rig.engine->state().kind, Kind::Processing);
    EXPECT_EQ(rig.engine->state().run.eta, "—");
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
    EXPECT_EQ(rig.engine->state(), EngineState::done(QUrl::fromLocalFile(s.outputPath)));
    // Drops the badge events of the run and keeps what follows from the success sound on.
    const QStringList tail = rig.feedback.events.mid(rig.feedback.events.indexOf("sound:Success"));
    // The order counts: the flush comes last, after the user has been told that the run is done.
    EXPECT_EQ(tail,
              (QStringList{"sound:Success", "badge:clear", "notify:Denoise Complete", "flush"}));
    ASSERT_EQ(rig.feedback.notifications.size(), 1);
    EXPECT_EQ(rig.feedback.notifications[0].body, "clip_denoised.mov is ready.");
    // The identifier parses as a UUID, which keeps one notification from replacing another.
    EXPECT_FALSE(QUuid::fromString(rig.feedback.notifications[0].identifier).isNull());
    EXPECT_EQ(rig.log(), "");
    EXPECT_TRUE(rig.engine->progressState());  // kept after the run
}

TEST(DenoiseEngine, ARunThatReplacedFramesSaysSoWhereItEnds) {
    Rig rig;
    // The fake core reports these frames as replaced, though the run itself still succeeds.
    rig.core.setReplacedFrames({5, 6, 9});
    const JobSpec s = rig.spec("clip_denoised.mov");
    ASSERT_TRUE(rig.engine->startSingleRun(s));
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
    const QString text =
        "3 frames (5, 6, 9, counted from 0) could not be read and were replaced by "
        "neighbouring frames";
    ASSERT_EQ(rig.engine->state().message, text);
    EXPECT_EQ(rig.engine->state(), EngineState::done(QUrl::fromLocalFile(s.outputPath), text));
    // The message takes part in the comparison, so a run with replaced frames is not equal to a
    // plain success on the same file.
    EXPECT_NE(rig.engine->state(), EngineState::done(QUrl::fromLocalFile(s.outputPath)));
    // Not the plain success: its own title, the frames named, the alerting sound.
    EXPECT_EQ(rig.feedback.eventsStartingWith("sound"), QStringList{"sound:Failure"});
    ASSERT_EQ(rig.feedback.notifications.size(), 1);
    EXPECT_EQ(rig.feedback.notifications[0].title, "Denoise Complete with Replaced Frames");
    EXPECT_EQ(rig.feedback.notifications[0].body, "clip_denoised.mov: " + text + ".");
    EXPECT_TRUE(rig.log().contains("Denoise finished with replaced frames: " + text));
    // The output is still handed on as a finished one.
    EXPECT_EQ(rig.flushes, 1);
}

// The real core on a movie whose frame 3 is damaged: the engine's end names
// the frame the core replaced, and the output keeps every frame.
TEST(DenoiseEngine, RealCoreRunOverADamagedFrameNamesIt) {
    // The real core needs the accelerator bridge in place before the run; the fake-core tests do
    // without it.
    accel_install_bridge();
    Rig rig;
    SceneParams p;
    p.width = 128;
    p.height = 64;
    p.frames = 6;
    const std::string in = rig.dir.file("damaged.mov");
    ASSERT_TRUE(write_prores_clip(in, make_scene(p)));
    {
        // The reader is used only to find where frame 3 starts in the file, and it is closed
        // before the same file is opened for writing.
        MovReader reader;
        ASSERT_EQ(mov_reader_open(&reader, in.c_str()), 0);
        ASSERT_EQ(reader.offsets.size(), 6u);
        const std::uint64_t at = reader.offsets[3];
        mov_reader_close(&reader);
        // The frame's size and tag become zeros: nothing a decoder may take.
        std::FILE *f = std::fopen(in.c_str(), "r+b");
        ASSERT_TRUE(f);
        // Eight bytes cover the frame's size field and its tag. The file is opened for update, so
        // the remaining bytes and the offsets of the other frames stay as they were.
        const std::uint8_t zeros[8] = {};
        ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(zeros, 1, sizeof zeros, f), sizeof zeros);
        std::fclose(f);
    }
    const std::unique_ptr<DenoiseEngine> real = rig.makeReal();
    DenoiseEngine &engine = *real;
    JobSpec spec;
    spec.inputPath = QString::fromStdString(in);
    spec.outputPath = QString::fromStdString(rig.dir.file("damaged_denoised.mov"));
    spec.windowSize = 3;
    ASSERT_TRUE(engine.startSingleRun(spec));
    ASSERT_TRUE(rig.waitForEnd(engine));
    ASSERT_EQ(engine.state().kind, Kind::Done) << engine.state().message.toStdString();
    // The singular wording: the three-frame test above covers the plural one.
    EXPECT_EQ(engine.state().message,
              "1 frame (3, counted from 0) could not be read and was replaced by a "
              "neighbouring frame");
    ASSERT_EQ(rig.feedback.notifications.size(), 1);
    EXPECT_EQ(rig.feedback.notifications[0].title, "Denoise Complete with Replaced Frames");
    FrameSource out;
    ASSERT_EQ(frame_source_open(&out, spec.outputPath.toStdString().c_str()), 0);
    // The damaged frame is replaced and not dropped, so the output is as long as the input.
    EXPECT_EQ(out.frame_count, 6u);
    frame_source_close(&out);
}

// A real run that fails shows the core's own reason on the error screen and in
// the log entry of its end; the run's own lines reach the engine's log.
TEST(DenoiseEngine, RealCoreFailureShowsTheRunsOwnReason) {
    accel_install_bridge();
    Rig rig;
    const std::unique_ptr<DenoiseEngine> real = rig.makeReal();
    DenoiseEngine &engine = *real;
    // The path is inside the temporary directory but nothing is written there, so opening it fails
    // with the system's own message.
    const std::string in = rig.dir.file("gone.mov");
    JobSpec spec;
    spec.inputPath = QString::fromStdString(in);
    spec.outputPath = QString::fromStdString(rig.dir.file("gone_denoised.mov"));
    ASSERT_TRUE(engine.startSingleRun(spec));
    ASSERT_TRUE(rig.waitForEnd(engine));
    const QString reason =
        QString::fromStdString("cannot open input '" + in + "': No such file or directory");
    // The core's reason takes the place of the general "Could not open input file.", which the
    // fake core's failures get because they give no reason.
    EXPECT_EQ(engine.state(), EngineState::failed(reason));
    const QString log = rig.log();
    EXPECT_TRUE(log.contains("] [ERROR] denoise_file.cpp:")) << log.toStdString();
    EXPECT_TRUE(log.contains("denoise_file: " + reason)) << log.toStdString();
    // The engine's closing entry carries the code, the reason and the output's name. It is
    // separate from the core's own error line checked above.
    EXPECT_TRUE(log.contains("Denoise failed (code -1): " + reason + " \u2014 gone_denoised.mov"))
        << log.toStdString();
}

TEST(DenoiseEngine, FailureEndsFailedWithOneLogLine) {
    Rig rig;
    // A code without a reason from the core, so the state shows the fixed text for -2.
    rig.core.result = -2;
    ASSERT_TRUE(rig.engine->startSingleRun(rig.spec("clip_denoised.mov")));
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
    EXPECT_EQ(rig.engine->state(), EngineState::failed("Could not create output file."));
    EXPECT_EQ(rig.feedback.eventsStartingWith("sound"), QStringList{"sound:Failure"});
    ASSERT_EQ(rig.feedback.notifications.size(), 1);
    EXPECT_EQ(rig.feedback.notifications[0].title, "Denoise Failed");
    EXPECT_EQ(rig.feedback.notifications[0].body, "clip_denoised.mov could not be processed.");
    // A failed output must not be handed on.
    EXPECT_EQ(rig.flushes, 0);
    const QStringList lines = rig.log().split('\n', Qt::SkipEmptyParts);
    // One line in all: the engine may not log the same failure twice.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("] [ERROR] app/engine/DenoiseEngine.cpp:"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(
        " — Denoise failed (code -2): Could not create output file. — clip_denoised.mov"))
        << lines[0].toStdString();
}

TEST(DenoiseEngine, CancelEndsCancelledSilently) {
    Rig rig;
    // 1000 frames at 5 ms each take about 5 seconds, long enough for the cancel to arrive in the
    // middle of the work.
    rig.core.frames = 1000;
    rig.core.msPerFrame = 5;
    ASSERT_TRUE(rig.engine->startSingleRun(rig.spec()));
    // Makes sure that a run inside the core is cancelled, not one that has yet to begin.
    ASSERT_TRUE(rig.core.waitForRunsStarted(1));
    rig.engine->cancelSingleRun();
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
    EXPECT_EQ(rig.engine->state(), EngineState::cancelled());
    // The user asked for this end, so it brings no sound, notification or log line, unlike a
    // failure.
    EXPECT_TRUE(rig.feedback.eventsStartingWith("sound").isEmpty());
    EXPECT_TRUE(rig.feedback.notifications.isEmpty());
    EXPECT_EQ(rig.flushes, 0);
    EXPECT_EQ(rig.log(), "");
}

TEST(DenoiseEngine, PublishesProgressAndBadge) {
    Rig rig;
    // Holds the core before its first frame, so the state without any counters stays long enough
    // to be seen.
    rig.core.hold();
    rig.core.frames = 40;
    rig.core.msPerFrame = 2;
    ASSERT_TRUE(rig.engine->startSingleRun(rig.spec()));
    // Before the core reports a frame, the poll keeps progress 0.
    ASSERT_TRUE(wait_until([&] { return rig.engine->state().run.eta == "calculating..."; }));
    EXPECT_EQ(rig.engine->state(), EngineState::processing(0, 0, 0, "calculating...", 0));
    // Halfway: the poll publishes the counters, rate, remaining time and badge.
    rig.core.pauseAtFrame = 20;
    rig.core.release();
    // The pause at frame 20 keeps the counters still, so the poll is bound to publish them: 20 of
    // 40 gives progress 0.5 and a badge of 50.
    ASSERT_TRUE(wait_until([&] { return rig.engine->state().run.frame == 20; }));
    const EngineState mid = rig.engine->state();
    EXPECT_EQ(mid.kind, Kind::Processing);
    EXPECT_EQ(mid.run.total, 40);
    EXPECT_DOUBLE_EQ(mid.run.progress, 0.5);
    // The rate and the remaining time depend on the machine, so only their sign and their form are
    // checked.
    EXPECT_GT(mid.run.fps, 0);
    EXPECT_TRUE(mid.run.eta.endsWith("s remaining")) << mid.run.eta.toStdString();
    EXPECT_EQ(rig.feedback.eventsStartingWith("badge").last(), "badge:50");
    // Seeing frame 20 in the state does not prove that the core has reached its pause, so the test
    // waits for that before it lets the run go on.
    ASSERT_TRUE(rig.core.waitForPaused());
    rig.core.release();
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
    // The badge never shows 0 % or 100 %: it is cleared instead.
    const QStringList badges = rig.feedback.eventsStartingWith("badge");
    for (const QString &b : badges) {
        if (b == "badge:clear") continue;
        // Skips the six characters of "badge:" to get at the number.
        const int p = b.mid(6).toInt();
        EXPECT_TRUE(p >= 1 && p <= 99) << b.toStdString();
    }
    EXPECT_EQ(badges.last(), "badge:clear");
}

TEST(DenoiseEngine, CompletionPreferences) {
    struct Row {
        // The rows store text because an INI file may hold anything. Only "false" switches a
        // signal off; a missing, empty or unknown value leaves it on.
        const char *sound;  // stored text, or null when absent
        const char *notify;
        bool expectSound, expectNotify;
    } rows[] = {
        {nullptr, nullptr, true, true},
        {"false", nullptr, false, true},
        {nullptr, "false", true, false},
        {"maybe", "", true, true},  // not a truth value: on
    };
    for (const Row &r : rows) {
        Rig rig;
        {
            // Values as another writer may have left them in the store.
            QSettings raw(QString::fromStdString(rig.dir.file("raw.ini")), QSettings::IniFormat);
            // The scope matters: the store is written out at the latest when this QSettings object
            // is destroyed, before Preferences reads the file.
            if (r.sound) raw.setValue("playSoundOnCompletion", r.sound);
            if (r.notify) raw.setValue("showNotificationOnCompletion", r.notify);
        }
        rig.prefs = std::make_unique<Preferences>(QString::fromStdString(rig.dir.file("raw.ini")));
        auto engine = rig.make();
        // Called directly, without a run. The count of 3 selects the text for several files
        // instead of the one that names the file.
        engine->notifyCompletion(true, "a.mov", 3);
        EXPECT_EQ(rig.feedback.eventsStartingWith("sound").size(), r.expectSound ? 1 : 0);
        EXPECT_EQ(rig.feedback.notifications.size(), r.expectNotify ? 1 : 0);
        if (r.expectNotify) {
            EXPECT_EQ(rig.feedback.notifications[0].body, "3 files processed successfully.");
        }
        // The badge is cleared whatever the two preferences say.
        EXPECT_EQ(rig.feedback.eventsStartingWith("badge"), QStringList{"badge:clear"});
    }
}

TEST(DenoiseEngine, RefusesASecondStartWhileItsRunWorks) {
    Rig rig;
    // Keeps the first run inside the core, so that the second start is sure to meet it.
    rig.core.hold();
    // Counts the changes of canStartRun. The two expected below are its turn to false at the start
    // and back to true once the run has ended.
    QSignalSpy can(rig.engine.get(), &DenoiseEngine::canStartRunChanged);
    ASSERT_TRUE(rig.engine->startSingleRun(rig.spec()));
    EXPECT_FALSE(rig.engine->canStartRun());
    EXPECT_FALSE(rig.engine->startSingleRun(rig.spec()));
    ASSERT_TRUE(rig.core.waitForRunsStarted(1));
    // Also after a reset, until the cancelled run has stopped writing.
    rig.engine->reset();
    // The state is already idle here, but the old run may still be using its output. The refusal
    // depends on the job having ended and not on the state shown.
    EXPECT_FALSE(rig.engine->startSingleRun(rig.spec()));
    rig.core.release();
    ASSERT_TRUE(wait_until([&] { return rig.engine->canStartRun(); }));
    // The highest number of runs ever active together, which would catch a short overlap that the
    // final call count cannot show.
    EXPECT_EQ(rig.core.maxRunsActive(), 1);
    EXPECT_EQ(rig.core.calls().size(), 1u);
    EXPECT_EQ(can.size(), 2);
    // The cancelled run ended after the reset: the engine stays idle.
    EXPECT_EQ(rig.engine->state(), EngineState::idle());
    // The refusal ends with the old run; the engine is not left locked.
    EXPECT_TRUE(rig.engine->startSingleRun(rig.spec()));
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
}

TEST(DenoiseEngine, CancelReachesOnlyTheJobItNames) {
    Rig rig;
    rig.core.hold();
    DenoiseEngine &e = *rig.engine;
    // Started through startJob, as opposed to startSingleRun, so the engine does not count it as
    // its single run. It therefore neither blocks the start below nor hears a cancel meant for
    // that run.
    EngineJob *queueJob = e.startJob(e.coreRunWork(e.prepareJob(rig.spec("queued.mov"))));
    std::optional<int> queueResult;
    QObject::connect(queueJob, &EngineJob::finished, [&](int r) { queueResult = r; });
    ASSERT_TRUE(e.startSingleRun(rig.spec("single.mov")));
    // Both jobs must be inside the core before the reset, or the cancel might reach one that had
    // not begun.
    ASSERT_TRUE(rig.core.waitForRunsStarted(2));
    EXPECT_EQ(e.jobs().size(), 2);
    // Resetting (loading another clip) cancels the single run only.
    e.reset();
    // The engine's progress object belongs to the single run; the queue job has its own, which is
    // why the cancel can tell them apart.
    EXPECT_TRUE(e.progressState()->cancelRequested());
    EXPECT_FALSE(queueJob->isCancelRequested());
    rig.core.release();
    ASSERT_TRUE(wait_until([&] { return queueResult.has_value() && e.canStartRun(); }));
    EXPECT_EQ(*queueResult, 0);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(rig.dir.file("queued.mov"))));
    // The single run was cancelled while still held before its first frame, so it leaves no file.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(rig.dir.file("single.mov"))));
    EXPECT_EQ(e.state(), EngineState::idle());
    EXPECT_TRUE(wait_until([&] { return e.jobs().isEmpty(); }));
}

TEST(DenoiseEngine, DestroyingTheEngineCancelsAndJoinsItsJobs) {
    Rig rig;
    // 100000 frames at 2 ms each would take over three minutes, so a quick end can only come from
    // the cancel.
    rig.core.frames = 100000;
    rig.core.msPerFrame = 2;
    ASSERT_TRUE(rig.engine->startSingleRun(rig.spec()));
    DenoiseEngine &e = *rig.engine;
    e.startJob(e.coreRunWork(e.prepareJob(rig.spec("queued.mov"))));
    ASSERT_TRUE(rig.core.waitForRunsStarted(2));
    // Shared ownership keeps the progress readable after the engine is gone.
    std::shared_ptr<ProgressState> p = e.progressState();
    rig.engine.reset();  // the quit handler does the same through shutdown()
    // Checked right after the destructor returns, without a wait: it has to join its jobs and not
    // merely ask them to stop.
    EXPECT_EQ(rig.core.runsActive(), 0);
    EXPECT_TRUE(p->cancelRequested());
    // Nothing is handed back to the gone engine.
    QCoreApplication::processEvents();
    // The events handled just before would have delivered any completion still queued by the jobs,
    // and with it a notification.
    EXPECT_TRUE(rig.feedback.events.filter("notify").isEmpty());
}

TEST(DenoiseEngine, CancelEndsARunPausedInTheCore) {
    // A core that is waiting (before its first frame, or between two) still
    // sees cancel: the engine's join must never wait out its time-out.
    for (const bool beforeFirstFrame : {true, false}) {
        SCOPED_TRACE(beforeFirstFrame ? "held before the first frame" : "paused at frame 2");
        Rig rig;
        if (beforeFirstFrame)
            rig.core.hold();
        else
            rig.core.pauseAtFrame = 2;
        // Lets a cancelled run leave the frames it has written, so the existence of the file tells
        // whether the cancel came before or after the first frame.
        rig.core.writeOnCancel = true;
        ASSERT_TRUE(rig.engine->startSingleRun(rig.spec()));
        ASSERT_TRUE(rig.core.waitForRunsStarted(1));
        if (!beforeFirstFrame) {
            // A started run may not have reached frame 2 yet. Cancelling earlier could leave no
            // output and fail the last check.
            ASSERT_TRUE(
                wait_until([&] { return rig.engine->progressState()->current.load() == 2; }));
        }
        rig.engine->cancelSingleRun();
        ASSERT_TRUE(rig.waitForEnd(*rig.engine));
        EXPECT_EQ(rig.engine->state(), EngineState::cancelled());
        EXPECT_EQ(rig.core.runsActive(), 0);
        // Only a run that wrote frames leaves a shorter output.
        EXPECT_EQ(QFile::exists(QString::fromStdString(rig.dir.file("out.mov"))),
                  !beforeFirstFrame);
    }
}

TEST(DenoiseEngine, QuitCancelsAndJoinsEveryJob) {
    Rig rig;
    rig.core.frames = 100000;
    rig.core.msPerFrame = 2;
    DenoiseEngine &e = *rig.engine;
    ASSERT_TRUE(e.startSingleRun(rig.spec()));
    EngineJob *queued = e.startJob(e.coreRunWork(e.prepareJob(rig.spec("queued.mov"))));
    // Taken now because the job is gone from the engine after the quit, while its cancel flag
    // still has to be read.
    std::shared_ptr<ProgressState> queuedProgress = queued->progress();
    ASSERT_TRUE(rig.core.waitForRunsStarted(2));
    // The application's quit runs the engine's quit handler before exec returns.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_EQ(rig.core.runsActive(), 0);
    EXPECT_TRUE(e.progressState()->cancelRequested());
    EXPECT_TRUE(queuedProgress->cancelRequested());
    EXPECT_TRUE(e.jobs().isEmpty());
    // With no jobs left the engine still refuses a new run, so nothing can start once the
    // application is closing.
    EXPECT_FALSE(e.canStartRun());
}

TEST(DenoiseEngine, ResetClearsTheClipAndKeepsTheQueueAndSettings) {
    Rig rig;
    DenoiseEngine &e = *rig.engine;
    // One queue item and several settings are changed from their defaults, so a reset that went
    // too far would show.
    QueueItem item;
    e.setQueue({item});
    e.setQueueRunning(true);
    e.setWatchFolderURL(QUrl::fromLocalFile("/watch"));
    e.setUseML(true);
    e.setTemporalFilterMode(TemporalFilterMode::VstBilateral);
    e.setAutoDarkFrame(false);
    e.setMotionAvg(3);
    e.setCameraModel(QStringLiteral("Cam"));
    e.setDetectedISO(400);
    e.setDarkFrameURL(QUrl::fromLocalFile("/dark.mov"));
    e.setState(EngineState::ready());
    // Created after the setup, so it counts only what reset emits. The queue must not even be
    // announced as changed.
    QSignalSpy queueSpy(&e, &DenoiseEngine::queueChanged);
    e.reset();
    // Everything that described the clip goes back to its default, the dark frame included.
    EXPECT_EQ(e.state(), EngineState::idle());
    EXPECT_EQ(e.motionAvg(), 0.0f);
    EXPECT_FALSE(e.cameraModel() || e.detectedISO());
    EXPECT_TRUE(e.darkFrameURL().isEmpty());
    EXPECT_EQ(e.queue().size(), 1);
    EXPECT_TRUE(e.isQueueRunning());
    // The watch folder, ML, filter mode and dark-frame switch belong to the user's settings and
    // outlive the clip.
    EXPECT_FALSE(e.watchFolderURL().isEmpty());
    EXPECT_TRUE(e.useML());
    EXPECT_EQ(e.temporalFilterMode(), TemporalFilterMode::VstBilateral);
    EXPECT_FALSE(e.autoDarkFrame());
    EXPECT_EQ(queueSpy.size(), 0);
}

TEST(DenoiseEngine, RealCoreDenoisesASmallClip) {
    accel_install_bridge();
    Rig rig;
    const std::string clip = rig.dir.file("clip.mov");
    // Six frames of 128x64 keep the real run short, and both figures are checked again on the
    // output.
    ASSERT_TRUE(make_sample_clip(clip, 6, "128x64", 60000));
    const std::unique_ptr<DenoiseEngine> real = rig.makeReal();
    DenoiseEngine &engine = *real;
    JobSpec spec;
    spec.inputPath = QString::fromStdString(clip);
    spec.outputPath = QString::fromStdString(rig.dir.file("clip_denoised.mov"));
    spec.windowSize = 5;
    spec.strength = 1.5f;
    ASSERT_TRUE(engine.startSingleRun(spec));
    // Uses a longer limit of its own, since real denoising takes far more time than the fake core.
    ASSERT_TRUE(wait_until([&] { return !engine.state().is(Kind::Processing); }, 120000));
    ASSERT_EQ(engine.state().kind, Kind::Done) << engine.state().message.toStdString();
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, spec.outputPath.toUtf8().constData()), 0);
    EXPECT_EQ(src.frame_count, 6u);
    EXPECT_EQ(src.width, 128u);
    frame_source_close(&src);
    EXPECT_EQ(rig.feedback.notifications.size(), 1);
}

// A single run never writes over an earlier output unless the user chose
// that very path; the done state names the file the run wrote.
TEST(DenoiseEngine, SingleRunKeepsEarlierOutputs) {
    Rig rig;
    // The temporary stream is closed at the end of the statement, so the earlier file is complete
    // before the run looks for a free name.
    std::ofstream(rig.dir.file("clip_denoised.mov")) << "earlier";
    JobSpec s = rig.spec("clip_denoised.mov");
    ASSERT_TRUE(rig.engine->startSingleRun(s));
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
    // The taken name gets the suffix _2 before the extension, and the core must be given that name
    // from the start so that it never opens the earlier file.
    EXPECT_EQ(rig.core.calls().back().output, rig.dir.file("clip_denoised_2.mov"));
    EXPECT_EQ(rig.engine->state().outputURL.toLocalFile().toStdString(),
              rig.dir.file("clip_denoised_2.mov"));
    // Now both names exist. With the flag set, the requested path is used as it is, and no further
    // number is sought.
    s.replaceExisting = true;
    ASSERT_TRUE(rig.engine->startSingleRun(s));
    ASSERT_TRUE(rig.waitForEnd(*rig.engine));
    EXPECT_EQ(rig.core.calls().back().output, rig.dir.file("clip_denoised.mov"));
}

// A run that has to wait for another job's use of the core says so, can be
// cancelled while it waits, and times only its own work: its clock starts
// when its turn comes.
TEST(DenoiseEngine, ARunWaitingForTheCoreSaysSoAndTimesOnlyItsWork) {
    Rig rig;
    std::recursive_mutex coreLock;
    // Set before make(), so that the engine built next shares this lock.
    rig.runLock = &coreLock;
    std::unique_ptr<DenoiseEngine> e = rig.make();
    // Held by the test's thread while the run works on another, so even a recursive mutex keeps
    // the run out. As it is declared after the engine, it is released first if a check returns
    // early, and the engine can then join its job.
    std::unique_lock<std::recursive_mutex> otherJob(coreLock);

    ASSERT_TRUE(e->startSingleRun(rig.spec("cancelled.mov")));
    ASSERT_TRUE(wait_until([&] { return e->state().run.waiting; }));
    EXPECT_EQ(e->state().kind, Kind::Processing);
    // No estimate is shown while waiting, since no frame has been worked on.
    EXPECT_TRUE(e->state().run.eta.isEmpty());
    e->cancelSingleRun();
    ASSERT_TRUE(rig.waitForEnd(*e));
    EXPECT_EQ(e->state(), EngineState::cancelled());
    // The cancelled run gave up its place in the line without entering the core.
    EXPECT_EQ(rig.core.runsStarted(), 0);

    ASSERT_TRUE(e->startSingleRun(rig.spec("waited.mov")));
    ASSERT_TRUE(wait_until([&] { return e->state().run.waiting; }));
    // A clock started when the run was requested would now be at least 400 ms behind the turn
    // taken below, so the final check can tell the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Read before the lock is freed, so a run that starts its clock on getting the lock cannot
    // show an earlier time.
    const auto turn = ProgressState::Clock::now();
    otherJob.unlock();
    ASSERT_TRUE(rig.waitForEnd(*e));
    EXPECT_EQ(e->state().kind, Kind::Done) << e->state().message.toStdString();
    EXPECT_EQ(rig.core.runsStarted(), 1);
    EXPECT_GE(e->progressState()->startTime(), turn);
}
