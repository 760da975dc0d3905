/*
 * Drives the engine's preview pictures: one frame before and after denoising, the subject mask
 * laid over it, and the small pictures shown while scrubbing. Some tests run the real core on a
 * generated clip; others replace single functions in the services to force error codes, record
 * arguments or control timing. Requests return before their work is done, so a test waits for the
 * loading flag to clear or the job list to empty before it reads a picture. Replacements go into
 * the services before these are moved into the engine. The overlay arithmetic is also checked
 * directly, without an engine.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "accel/accel_bridge.h"
#include "app/engine/DenoiseEngine.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/FramePreview.h"
#include "app/engine/Preferences.h"
#include "app/engine/ScrubThumbnails.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/sample_clip.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;
using Kind = EngineState::Kind;

namespace {

// Members are destroyed in reverse order, so the logger and the preferences go before the folder
// that holds their files.
struct Rig {
    TempDir dir;
    FakeCore core;
    // Held by pointer so that construction waits for the constructor body, where the Qt
    // application is set up first.
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<ErrorLogger> logger;

    Rig() {
        ensure_qt_app();
        accel_install_bridge();
        prefs = std::make_unique<Preferences>(QString::fromStdString(dir.file("prefs.ini")));
        logger = std::make_unique<ErrorLogger>(QString::fromStdString(dir.file("logs")));
    }

    // Hands out raw pointers to the preferences and the logger, so the rig must outlive the
    // engine. Tests declare it first for that reason. With realCore true, the core functions keep
    // their defaults.
    EngineServices services(bool realCore) {
        EngineServices s;
        if (!realCore) s.core = core.api();
        s.preferences = prefs.get();
        s.logger = logger.get();
        return s;
    }

    std::string sampleClip(const std::string &name, int frames, const char *size) {
        const std::string clip = dir.file(name);
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(make_sample_clip(clip, frames, size, 120000));
        return clip;
    }

    QString log() {
        // Log lines may still be on their way to disk; without this wait a line just logged could
        // be absent from the text.
        logger->waitUntilIdle();
        QString all;
        // Joins every file in the folder, so tests need not know how the logger names its files.
        for (const QFileInfo &fi :
             QDir(QString::fromStdString(dir.file("logs"))).entryInfoList(QDir::Files)) {
            QFile f(fi.absoluteFilePath());
            if (f.open(QIODevice::ReadOnly)) all += QString::fromUtf8(f.readAll());
        }
        return all;
    }
};

}  // namespace

TEST(FramePreview, RealCoreShowsTheFrameBeforeAndAfterAndLeavesNoMovie) {
    Rig rig;
    const std::string clip = rig.sampleClip("clip.mov", 6, "128x64");
    DenoiseEngine engine(rig.services(true));
    engine.generatePreview(QString::fromStdString(clip), 2, 3, 1.5f, 0.0f);
    // The flag is up as soon as the call returns, so the wait below cannot pass before the render
    // has begun.
    EXPECT_TRUE(engine.isPreviewLoading());
    ASSERT_TRUE(wait_until(
        [&] {
            return !engine.isPreviewLoading() && !engine.originalPreviewImage().isNull() &&
                   engine.jobs().isEmpty();
        },
        120000));
    EXPECT_EQ(engine.state().kind, Kind::Idle) << engine.state().message.toStdString();
    const FrameImage before = engine.originalPreviewImage(), after = engine.previewImage();
    ASSERT_FALSE(after.isNull());
    EXPECT_EQ(before.width, 128);
    EXPECT_EQ(before.height, 64);
    EXPECT_EQ(after.width, 128);
    EXPECT_EQ(after.height, 64);
    EXPECT_NE(before, after);                         // denoised
    EXPECT_TRUE(engine.maskOverlayImage().isNull());  // subject protection off

    // The movies live in a folder only this user can enter, and none is left.
    const QString folder = engine.framePreview().temporaryFolder();
    ASSERT_FALSE(folder.isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(folder.toUtf8().constData(), &st), 0);
    // st_mode also holds the file type; the mask cuts a directory's 040700 down to 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
}

// With subject protection on, the segmenter the engine is handed gets the
// denoised picture, and its mask (or its failure) makes the overlay.
TEST(FramePreview, SubjectProtectionOverlaysTheHandedSegmentersMask) {
    Rig rig;
    const std::string clip = rig.sampleClip("clip.mov", 6, "128x64");
    struct Case {
        const char *what;
        // An empty optional means that no mask could be made and gives no overlay. An empty
        // PersonMask means that nobody was found and still gives a full-size overlay, with alpha
        // 0.
        std::optional<PersonMask> mask;
        bool invert;
        int leftAlpha, rightAlpha;  // -1: no overlay
    };
    const Case cases[] = {
        {"a person on the left", PersonMask{2, 1, {255, 0}}, false, 100, 0},
        {"inverted", PersonMask{2, 1, {255, 0}}, true, 0, 100},
        {"no person", PersonMask{}, false, 0, 0},
        {"no mask could be made", std::nullopt, false, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EngineServices s = rig.services(true);
        auto seen = std::make_shared<FrameImage>();
        // Both captures belong to the callback: the picture is shared with the test through a
        // pointer, and the mask is a copy for this case.
        s.personMask = [seen, mask = c.mask](const FrameImage &picture) {
            *seen = picture;
            return mask;
        };
        DenoiseEngine engine(std::move(s));
        engine.setProtectSubjects(true);
        engine.setInvertMask(c.invert);
        engine.generatePreview(QString::fromStdString(clip), 2, 3, 1.5f, 0.0f);
        ASSERT_TRUE(wait_until(
            [&] { return !engine.isPreviewLoading() && engine.jobs().isEmpty(); }, 120000));
        ASSERT_FALSE(engine.previewImage().isNull());
        EXPECT_EQ(*seen, engine.previewImage());
        const FrameImage overlay = engine.maskOverlayImage();
        // Without an overlay there are no pixels to index, so the size and alpha checks are left
        // out for this case.
        if (c.leftAlpha < 0) {
            EXPECT_TRUE(overlay.isNull());
            continue;
        }
        ASSERT_EQ(overlay.width, 128);
        ASSERT_EQ(overlay.height, 64);
        // Four bytes per pixel with alpha last: (63, 63) in a picture 128 wide is byte (63 * 128 +
        // 63) * 4 + 3 = 32511. The cast reads the byte as unsigned.
        const auto alpha = [&](int x, int y) {
            return static_cast<std::uint8_t>(overlay.rgba[(y * overlay.width + x) * 4 + 3]);
        };
        EXPECT_EQ(alpha(0, 0), c.leftAlpha);
        // The two mask samples split 128 columns at 64, so columns 63 and 64 test both sides of
        // the edge: 63 * 2 / 128 = 0 and 64 * 2 / 128 = 1.
        EXPECT_EQ(alpha(63, 63), c.leftAlpha);
        EXPECT_EQ(alpha(64, 0), c.rightAlpha);
        EXPECT_EQ(alpha(127, 63), c.rightAlpha);
    }
}

// The frame as shot comes alone, at once on loading; a render asked for
// meanwhile replaces it, and its late arrival is dropped.
TEST(FramePreview, SourceFrameAloneAndTheNewestRequestWins) {
    Rig rig;
    const std::string clip = rig.sampleClip("clip.mov", 6, "128x64");
    DenoiseEngine engine(rig.services(true));
    const QString path = QString::fromStdString(clip);
    engine.showSourceFrame(path, 0);
    // Showing a source frame does not raise the loading flag, so the wait that follows can only
    // watch the job list.
    EXPECT_FALSE(engine.isPreviewLoading());
    ASSERT_TRUE(wait_until([&] { return engine.jobs().isEmpty(); }, 60000));
    const FrameImage first = engine.originalPreviewImage();
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.width, 128);
    EXPECT_TRUE(engine.previewImage().isNull());
    EXPECT_EQ(engine.state().kind, Kind::Idle);

    engine.showSourceFrame(path, 5);
    // Sent without waiting, so the request for frame 5 is still open when this one replaces it.
    engine.generatePreview(path, 2, 3, 1.5f, 0.0f);
    ASSERT_TRUE(
        wait_until([&] { return !engine.isPreviewLoading() && engine.jobs().isEmpty(); }, 120000));
    ASSERT_FALSE(engine.previewImage().isNull());
    const FrameImage rendered = engine.originalPreviewImage();
    auto source = [&](int frame) {
        engine.showSourceFrame(path, frame);
        // The old denoised picture must go as soon as the call returns, or it would stand beside
        // the source of another frame.
        EXPECT_TRUE(engine.previewImage().isNull());
        EXPECT_TRUE(wait_until(
            [&] { return engine.jobs().isEmpty() && !engine.originalPreviewImage().isNull(); },
            60000));
        return engine.originalPreviewImage();
    };
    // The render's frame as shot is frame 2, not the frame 5 asked for
    // before it (the sample pans, so frames differ).
    EXPECT_EQ(source(2), rendered);
    EXPECT_NE(source(5), rendered);
    // Shows that the sample's frames really differ, which the comparisons above rely on. The calls
    // may run in either order, since each waits for its own frame and returns a copy.
    EXPECT_NE(source(0), source(5));
}

TEST(FramePreview, CoreFailureIsLoggedAndShownUnlessARunIsUnderWay) {
    Rig rig;
    EngineServices s = rig.services(false);
    // Shared with the callback, which runs during the engine's job while the test keeps its own
    // hold for reading the result.
    auto configs = std::make_shared<std::vector<DenoiseCConfig>>();
    auto mutex = std::make_shared<std::mutex>();
    s.core.denoise_preview_frame = [configs, mutex](const char *, std::int32_t,
                                                    const DenoiseCConfig *cfg,
                                                    const char *) -> std::int32_t {
        std::lock_guard<std::mutex> l(*mutex);
        // Copies the whole struct, so the test can look at it after the call has returned.
        configs->push_back(*cfg);
        return -1;
    };
    DenoiseEngine engine(std::move(s));
    engine.setUseML(true);
    const QString input = QString::fromStdString(rig.dir.file("in.mov"));
    engine.generatePreview(input, 4, 15, 1.25f, 0.5f);
    ASSERT_TRUE(wait_until([&] { return !engine.isPreviewLoading() && engine.jobs().isEmpty(); }));
    // The state shows the text for code -1 alone; the log line checked next also gives the number.
    EXPECT_EQ(engine.state(), EngineState::failed("Preview failed: Could not open input file."));
    EXPECT_TRUE(rig.log().contains("Preview failed (code -1): Could not open input file."));
    {
        std::lock_guard<std::mutex> l(*mutex);
        ASSERT_EQ(configs->size(), 1u);
        const DenoiseCConfig &c = configs->front();
        EXPECT_EQ(c.window_size, 15);  // the preview's own window, also with ML on
        EXPECT_EQ(c.use_ml, 1);
        // The wanted frame, 4, travels as an argument of its own, so the range in the
        // configuration stays 0 to 0.
        EXPECT_EQ(c.start_frame, 0);
        EXPECT_EQ(c.end_frame, 0);
        EXPECT_EQ(c.output_format, OUTPUT_FORMAT_AUTO);
        EXPECT_EQ(c.collect_training_data, 0);
        EXPECT_FLOAT_EQ(c.strength, 1.25f);
        EXPECT_FLOAT_EQ(c.spatial_strength, 0.5f);
    }
    EXPECT_TRUE(QDir(engine.framePreview().temporaryFolder()).entryList(QDir::Files).isEmpty());

    // During a single run the run keeps its progress and its Cancel.
    engine.setState(EngineState::idle());
    rig.core.hold();
    JobSpec spec;
    spec.inputPath = input;
    spec.outputPath = QString::fromStdString(rig.dir.file("out.mov"));
    ASSERT_TRUE(engine.startSingleRun(spec));
    // The preview must fail while the run is active, so the test waits until the held run has
    // really started.
    ASSERT_TRUE(rig.core.waitForRunsStarted(1));
    engine.generatePreview(input, 0, 5, 1.0f, 0.0f);
    // Waits for the preview only; the job list cannot empty while the run is held.
    ASSERT_TRUE(wait_until([&] { return !engine.isPreviewLoading(); }));
    // The replaced function still returns -1, so this preview fails too, but its failure must not
    // overwrite the run's state.
    EXPECT_TRUE(engine.state().is(Kind::Processing));
    EXPECT_FALSE(engine.canStartRun());
    rig.core.release();
    ASSERT_TRUE(
        wait_until([&] { return engine.state().is(Kind::Done) && engine.jobs().isEmpty(); }));
}

// A render that waits for another job's use of the core says so and leaves
// the pictures on screen until both halves of the new frame are ready.
TEST(FramePreview, AWaitingRenderKeepsThePicturesUntilTheNewOnesAreReady) {
    Rig rig;
    const std::string clip = rig.sampleClip("clip.mov", 6, "128x64");
    DenoiseEngine engine(rig.services(true));
    const QString path = QString::fromStdString(clip);
    engine.generatePreview(path, 1, 3, 1.5f, 0.0f);
    ASSERT_TRUE(
        wait_until([&] { return !engine.isPreviewLoading() && engine.jobs().isEmpty(); }, 120000));
    const FrameImage before = engine.originalPreviewImage(), after = engine.previewImage();
    ASSERT_FALSE(after.isNull());

    // Stands in for another job by holding the core's lock. The mutex is recursive and would let
    // its own thread through, so it stops the render only because that runs on a different thread.
    std::unique_lock<std::recursive_mutex> otherJob(*engine.core().run_lock);
    // Both spies are created after the first render, so its change signals are not counted.
    QSignalSpy originals(&engine, &DenoiseEngine::originalPreviewImageChanged);
    QSignalSpy denoised(&engine, &DenoiseEngine::previewImageChanged);
    engine.generatePreview(path, 4, 3, 1.5f, 0.0f);
    ASSERT_TRUE(wait_until([&] { return engine.isPreviewWaiting(); }));
    EXPECT_TRUE(engine.isPreviewLoading());
    // Long enough for the source frame to have been read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Delivers anything posted during the sleep, so pictures published too early would show up in
    // the two counts.
    QCoreApplication::processEvents();
    EXPECT_EQ(originals.count(), 0);
    EXPECT_EQ(denoised.count(), 0);
    EXPECT_EQ(engine.originalPreviewImage(), before);
    EXPECT_EQ(engine.previewImage(), after);

    otherJob.unlock();
    ASSERT_TRUE(
        wait_until([&] { return !engine.isPreviewLoading() && engine.jobs().isEmpty(); }, 120000));
    EXPECT_FALSE(engine.isPreviewWaiting());
    // Compared with the copies taken before the wait: both halves must have changed to frame 4.
    EXPECT_NE(engine.originalPreviewImage(), before);
    EXPECT_NE(engine.previewImage(), after);
    EXPECT_FALSE(engine.previewImage().isNull());
}

TEST(FramePreview, OnlyTheNewestRequestPublishes) {
    Rig rig;
    EngineServices s = rig.services(false);
    // Declared before the engine and so destroyed after it, which lets the callback hold it by
    // reference.
    std::atomic<int> calls{0};
    auto gate = std::make_shared<std::atomic<bool>>(false);
    s.core.denoise_preview_frame = [&calls, gate](const char *, std::int32_t frame,
                                                  const DenoiseCConfig *, const char *) {
        // Counted on entry, so a count of 1 means the first request is already inside the core.
        // The loop below gives up after 3000 * 10 ms = 30 s, so a failing test cannot hang on the
        // gate.
        ++calls;
        // The first request is slow and fails; the second fails at once with
        // another code.
        if (frame == 1)
            for (int i = 0; i < 3000 && !gate->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Different codes give different messages, so the state tells which of the two requests
        // published.
        return frame == 1 ? std::int32_t{-3} : std::int32_t{-4};
    };
    DenoiseEngine engine(std::move(s));
    const QString input = QString::fromStdString(rig.dir.file("in.mov"));
    engine.generatePreview(input, 1, 5, 1.0f, 0.0f);
    // The first is rendering when the second comes (one still waiting for a
    // thread would never start).
    ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
    engine.generatePreview(input, 2, 5, 1.0f, 0.0f);
    // The second request ends while the first is still held at the gate, and loading is already
    // over: the flag follows the newest request.
    ASSERT_TRUE(wait_until([&] { return calls.load() == 2 && !engine.isPreviewLoading(); }));
    EXPECT_EQ(engine.state(),
              EngineState::failed("Preview failed: Encoding error during processing."));
    // Back to idle before the gate opens, so a late failure from the first request would be
    // visible as a change.
    engine.setState(EngineState::idle());
    gate->store(true);
    ASSERT_TRUE(wait_until([&] { return engine.jobs().isEmpty(); }));
    EXPECT_EQ(engine.state(), EngineState::idle());  // the older failure is only logged
    EXPECT_TRUE(rig.log().contains("Preview failed (code -3): Out of memory."));
}

TEST(MaskOverlay, AlphaFollowsTheMaskSampleUnderEachPixel) {
    // 2 x 2 mask under a 4 x 3 picture; the mask bytes 255, 128, 0, 64.
    const std::uint8_t mask[] = {255, 128, 0, 64};
    // The expected values follow whole-number scaling. Pixel (2, 1) takes column 2 * 2 / 4 = 1 and
    // row 1 * 2 / 3 = 0, which is byte 128, and 128 * 100 / 255 gives alpha 50. Inverted, 127 *
    // 100 / 255 = 49.8 is cut to 49.
    struct Case {
        bool invert;
        int x, y;
        int alpha;
    } cases[] = {
        {false, 0, 0, 100}, {true, 0, 0, 0},    {false, 3, 0, 50},
        {true, 3, 0, 49},   {false, 0, 2, 0},   {true, 0, 2, 100},
        {false, 3, 2, 25},  {false, 1, 1, 100}, {false, 2, 1, 50},
    };
    for (const Case &c : cases) {
        const FrameImage img = maskOverlay(mask, 2, 2, 2, 4, 3, c.invert);
        ASSERT_EQ(img.width, 4);
        const auto *p =
            reinterpret_cast<const std::uint8_t *>(img.rgba.constData()) + (c.y * 4 + c.x) * 4;
        // The colour is the same for every pixel, inside the mask or out; only alpha carries the
        // mask.
        EXPECT_EQ(p[0], 50);
        EXPECT_EQ(p[1], 120);
        EXPECT_EQ(p[2], 255);
        EXPECT_EQ(p[3], c.alpha) << c.x << "," << c.y << (c.invert ? " inverted" : "");
    }
    // 512 x 384 under 4096 x 2160: the far corner takes the last mask sample.
    std::vector<std::uint8_t> big(512 * 384, 0);
    // Pixel (4095, 2159) maps to column 4095 * 512 / 4096 = 511 and row 2159 * 384 / 2160 = 383,
    // which is byte 383 * 512 + 511 = 196607, the last. Reading one step too far or too short
    // would miss it.
    big.back() = 255;
    const FrameImage img = maskOverlay(big.data(), 512, 384, 512, 4096, 2160, false);
    // The last byte is the alpha of the last pixel, and byte 3 below is the alpha of the first.
    EXPECT_EQ(static_cast<std::uint8_t>(img.rgba[img.rgba.size() - 1]), 100);
    EXPECT_EQ(static_cast<std::uint8_t>(img.rgba[3]), 0);
}

TEST(ScrubThumbnails, DebouncedRequestsRenderOnlyWhereTheScrubberRests) {
    Rig rig;
    const std::string clip = rig.sampleClip("scrub.mov", 8, "960x540");
    DenoiseEngine engine(rig.services(true));
    QSignalSpy published(&engine, &DenoiseEngine::scrubThumbnailChanged);

    engine.prepareScrubGenerator(QString::fromStdString(clip));
    ASSERT_TRUE(
        wait_until([&] { return engine.scrubThumbnails().isReady() && engine.jobs().isEmpty(); }));
    // Preparing the clip publishes no picture by itself, so the counts below come from requests
    // alone.
    EXPECT_EQ(published.size(), 0);
    EXPECT_NEAR(engine.scrubFPS(), 24000.0 / 1001.0, 1e-3);

    // All eight requests are made without returning to the event loop, so they fall into one
    // debounce period and only the last, frame 7, is rendered.
    for (int f = 0; f < 8; ++f) engine.requestScrubThumbnail(f);
    ASSERT_TRUE(wait_until([&] { return published.size() == 1 && engine.jobs().isEmpty(); }));
    const FrameImage last = engine.scrubThumbnail();
    // Half the clip's 960 x 540 in each direction.
    EXPECT_EQ(last.width, 480);
    EXPECT_EQ(last.height, 270);

    // Frame 7 and frame 0 differ (the scene pans); asking for 7 again gives
    // the same picture.
    engine.requestScrubThumbnail(0);
    // The spy is never cleared, so its size is the running total of pictures published.
    ASSERT_TRUE(wait_until([&] { return published.size() == 2 && engine.jobs().isEmpty(); }));
    EXPECT_NE(engine.scrubThumbnail(), last);
    engine.requestScrubThumbnail(7);
    ASSERT_TRUE(wait_until([&] { return published.size() == 3 && engine.jobs().isEmpty(); }));
    // Equality here also proves that the single picture from the burst was frame 7.
    EXPECT_EQ(engine.scrubThumbnail(), last);

    // A reset keeps the thumbnail; loading another clip clears it at once.
    engine.reset();
    EXPECT_FALSE(engine.scrubThumbnail().isNull());
    engine.prepareScrubGenerator(QString::fromStdString(rig.dir.file("missing.mov")));
    EXPECT_TRUE(engine.scrubThumbnail().isNull());
    // The generator becomes ready even when the clip cannot be opened; the frame rate is then 30.
    ASSERT_TRUE(
        wait_until([&] { return engine.scrubThumbnails().isReady() && engine.jobs().isEmpty(); }));
    EXPECT_EQ(engine.scrubFPS(), 30.0f);
    engine.requestScrubThumbnail(3);
    // The request is pending as soon as the call returns, so the wait for idle below cannot pass
    // before it has been handled.
    ASSERT_FALSE(engine.scrubThumbnails().isIdle());
    ASSERT_TRUE(wait_until([&] { return engine.scrubThumbnails().isIdle(); }));
    EXPECT_TRUE(engine.scrubThumbnail().isNull());
}
