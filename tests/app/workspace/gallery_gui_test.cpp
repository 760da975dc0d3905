// The gallery: every screen of a session view built over fakes and written as
// PNGs into <build>/screens/ for a person to look at, each as it shows in a
// maximised window on a 1920x1080 and on a 1366x768 screen. The checks here
// are only that each picture has the view's size and is not blank.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTest>
#include <algorithm>

#include "app/engine/FCPLibraryDetector.h"
#include "app/ui/Theme.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/hub/FormatHubView.h"
#include "app/workspace/preview/CompareView.h"
#include "app/workspace/preview/PreviewImageArea.h"
#include "app/workspace/preview/PreviewPane.h"
#include "app/workspace/screens/MainArea.h"
#include "app/workspace/sidebar/OutputSection.h"
#include "app/workspace/sidebar/SettingsSidebar.h"
#include "app/workspace/trim/TrimSection.h"
#include "app/workspace/trim/TrimSlider.h"
#include "app/workspace/trim/TrimTrack.h"
#include "core/formats/frame_source.h"
#include "tests/app/ui/gui_app.h"
#include "tests/app/workspace/fake_session.h"
#include "tests/app/workspace/model_rig.h"

namespace {

QString screensDir() {
    const QString dir = QStringLiteral(CG_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    return dir;
}

// Writes the widget's picture and checks it is a real screen.
void save(QWidget &w, const QString &name) {
    w.show();
    // Layouts that follow a new size settle over a few turns of the loop.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QImage img = w.grab().toImage();
    const QString path = screensDir() + "/" + name + ".png";
    ASSERT_TRUE(img.save(path)) << path.toStdString();
    EXPECT_EQ(img.width(), int(w.width() * img.devicePixelRatio()));
    EXPECT_EQ(img.height(), int(w.height() * img.devicePixelRatio()));
    QSet<QRgb> colours;
    for (int y = 0; y < img.height(); y += 7)
        for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << name.toStdString() << " looks blank";
}

// A session view's size in a maximised window on the two screens people
// use most (the title bar, the menus and the tab strip take the rest).
const std::pair<const char *, QSize> kScreens[] = {{"1920x1080", QSize(1920, 1002)},
                                                   {"1366x768", QSize(1366, 690)}};

// The view as it shows on each screen: <name>_<screen>.png.
void shoot(QWidget &w, const QString &name) {
    for (const auto &[screen, size] : kScreens) {
        w.resize(size);
        save(w, name + "_" + screen);
    }
}

class Gallery : public ::testing::Test {
  protected:
    void SetUp() override {
        guiApp();
        ui::theme::applyToApplication();
    }
};

TEST_F(Gallery, Hub) {
    FormatHubView hub;
    shoot(hub, "hub");
    hub.carousel().stepCarousel(+1);
    hub.carousel().stepCarousel(+1);
    hub.carousel().stepCarousel(+1);
    shoot(hub, "hub_red");
}

// A session view over a real model: the sidebar's sections, the queue, the
// watch panel, progress and completion as a user sees them.
struct ModelScreen {
    struct App {
        App() {
            guiApp();
            ui::theme::applyToApplication();
        }
    } app;
    ModelRig h{100, ModelRig::Start::Shown};
    FakeSession session;
    std::unique_ptr<SessionView> view;
    explicit ModelScreen(EngineState::Kind kind,
                         const QString &clipName = "A001_C003_0914XY_001.mov",
                         int inputKind = INPUT_FORMAT_PRORES_RAW_MOV) {
        session.model = h.model.get();
        session.hub = false;
        view = std::make_unique<SessionView>(&session);
        const QString clip = h.clip(clipName, inputKind, 48);
        h.loadReady(clip, 2.3f);
        session.input = QUrl::fromLocalFile(clip);
        session.width = 1920;
        session.height = 1080;
        session.frames = 48;
        session.state.kind = kind;
        session.publish();
    }
    DenoiseEngine &engine() { return h.model->engine(); }
};

// A session view with no clip, over a fake session.
struct EmptyScreen {
    FakeSession session;
    SessionView view{&session};
    EmptyScreen() {
        session.hub = false;
        session.publish();
    }
};

// Each state of the main area, beside the sidebar of a loaded clip.
TEST_F(Gallery, WorkspaceByState) {
    using K = EngineState::Kind;
    {
        EmptyScreen s;
        shoot(s.view, "empty");
        s.session.dragOver = true;
        s.session.publish();
        shoot(s.view, "empty_drag_over");
    }
    {
        ModelScreen s(K::Analyzing);
        s.session.state.progress = 0.456;
        s.session.publish();
        shoot(*s.view, "analyzing");
    }
    {
        ModelScreen s(K::Ready);
        shoot(*s.view, "ready");
        // Recovered after a crash that cut its run off.
        s.session.interrupted = true;
        s.session.publish();
        shoot(*s.view, "ready_run_interrupted");
    }
    {
        ModelScreen s(K::Processing);
        s.session.state.run = {0.62, 30, 48, "12s remaining", 2.4};
        s.session.publish();
        shoot(*s.view, "processing");
        // Another tab's run has the core: this one waits for its turn.
        s.session.state.run = {};
        s.session.state.run.waiting = true;
        s.session.publish();
        shoot(*s.view, "processing_waiting");
    }
    {
        ModelScreen s(K::Done);
        s.session.state.outputURL =
            QUrl::fromLocalFile("/home/user/Videos/A001_C003_0914XY_001_denoised.mov");
        s.session.publish();
        shoot(*s.view, "done");
        s.session.state.message =
            "2 frames (17, 18, counted from 0) could not be read and were replaced by "
            "neighbouring frames";
        s.session.publish();
        shoot(*s.view, "done_replaced_frames");
    }
    {
        ModelScreen s(K::Failed);
        s.session.state.message = "Encoding error during processing.";
        s.session.publish();
        shoot(*s.view, "failed");
        // A run's own reason, as the core gave it.
        s.session.state.message =
            "cannot open input '/home/user/Videos/A001_C003_0914XY_001.mov': the file is cut "
            "short: it ends inside its 'mdat' atom (1976 of its 60402 bytes are there) and its "
            "index (the 'moov' atom) was never written, so no frame can be located";
        s.session.publish();
        shoot(*s.view, "failed_reason");
    }
    {
        ModelScreen s(K::Cancelled);
        s.session.state.message = QString::fromUtf8(
            "Cancelled. The frames done so far are kept as "
            "\u201c/home/user/Videos/A001_C003_0914XY_001_denoised_incomplete.mov\u201d.");
        s.session.publish();
        shoot(*s.view, "cancelled");
    }
}

// A frame with something for every scope to show: a sky gradient, a warm
// ground, a grey ramp and a few saturated patches.
FrameImage sceneImage(int w, int h, int shift) {
    FrameImage img{w, h, QByteArray(qsizetype(w) * h * 4, '\0')};
    auto *p = reinterpret_cast<std::uint8_t *>(img.rgba.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t *px = p + (qsizetype(y) * w + x) * 4;
            const double fx = double(x) / w, fy = double(y) / h;
            int r, g, b;
            if (fy < 0.55) {
                r = int(60 + 90 * fy);
                g = int(120 + 100 * fy);
                b = int(210 - 40 * fy + 20 * fx);
            } else if (fy < 0.8) {
                r = int(150 + 60 * fx);
                g = int(100 + 30 * fx);
                b = int(50 + 20 * fy);
            } else {
                r = g = b = int(255 * fx);
            }
            if (fy > 0.3 && fy < 0.5 && fx > 0.1 && fx < 0.9) {
                const int patch = int((fx - 0.1) / 0.8 * 4);
                const int colours[4][3] = {
                    {220, 40, 40}, {40, 200, 60}, {40, 70, 220}, {240, 220, 40}};
                r = colours[patch][0];
                g = colours[patch][1];
                b = colours[patch][2];
            }
            // Sensor-like grain, seeded by position so the picture is stable.
            const int n = int((x * 7919 + y * 104729 + shift) % 23) - 11;
            px[0] = std::uint8_t(std::clamp(r + n, 0, 255));
            px[1] = std::uint8_t(std::clamp(g + n, 0, 255));
            px[2] = std::uint8_t(std::clamp(b + n, 0, 255));
            px[3] = 255;
        }
    return img;
}

// The ready screen over a real session model: preview, scopes, compare view,
// trim ranges and the LUT section.
TEST_F(Gallery, PreviewTrimAndLut) {
    ModelRig rig(1200);
    rig.loadClip();
    FakeSession session;
    session.model = rig.model.get();
    session.hub = false;
    session.state = EngineState::ready();
    session.input = QUrl::fromLocalFile(*rig.model->inputPath());
    session.width = 1920;
    session.height = 1080;
    session.frames = 1200;
    SessionView view(&session);
    session.publish();

    rig.publishPreview(sceneImage(960, 540, 0));
    rig.model->preview().toggleScope();
    ASSERT_TRUE(rig.settle());
    shoot(view, "preview_histogram");
    rig.model->preview().setScopeMode(ScopeMode::waveform);
    shoot(view, "preview_waveform");
    rig.model->preview().toggleScope();

    // The original arrives: the compare view, its divider moved left.
    FrameImage original = sceneImage(960, 540, 5);
    {
        // Noisier before denoising.
        auto *p = reinterpret_cast<std::uint8_t *>(original.rgba.data());
        for (qsizetype i = 0; i < original.rgba.size(); ++i)
            if (i % 4 != 3)
                p[i] =
                    std::uint8_t(std::clamp(int(p[i]) + int((i * 2654435761u) % 61) - 30, 0, 255));
    }
    rig.engine().setOriginalPreviewImage(original);
    auto *pane = view.findChild<PreviewPane *>();
    ASSERT_NE(pane, nullptr);
    QWidget *cv = pane->imageArea()->compareView();
    QTest::mouseClick(cv, Qt::LeftButton, {}, QPoint(cv->width() * 35 / 100, cv->height() / 2));
    shoot(view, "preview_compare");
    // A render of another frame waits for another tab's run: the pictures
    // stay, the header says what the render waits for.
    rig.model->preview().setPreviewFrameIndex(600);
    rig.engine().setPreviewLoading(true);
    rig.engine().setPreviewWaiting(true);
    shoot(view, "preview_waiting");
    rig.engine().setPreviewWaiting(false);
    rig.engine().setPreviewLoading(false);
    rig.model->preview().setPreviewFrameIndex(0);

    // Three trim ranges, the second selected, with its thumbnail.
    rig.model->trim().setSelectedRanges({{QUuid::createUuid(), 0, 180},
                                         {QUuid::createUuid(), 420, 700},
                                         {QUuid::createUuid(), 950, 1100}});
    auto *trim = view.findChild<TrimSection *>();
    ASSERT_NE(trim, nullptr);
    trim->show();
    QCoreApplication::processEvents();
    TrimTrack *track = trim->slider()->track();
    QTest::mouseClick(track, Qt::LeftButton, {}, QPoint(track->width() * 500 / 1200, 16));
    ASSERT_EQ(rig.model->trim().scrubFrame(), 420);
    rig.engine().setScrubThumbnail(sceneImage(320, 180, 9));
    save(*trim, "trim_three_ranges");

    // The LUT section, opened, with a warming table loaded and applied.
    const QString cube = rig.writeFile(
        "Warm Print Film.cube",
        "TITLE \"Warm Print Film\"\nLUT_3D_SIZE 2\n0.06 0.02 0\n1 0.02 0\n0.06 0.99 0\n1 0.99 0\n"
        "0.06 0.02 0.85\n1 0.02 0.85\n0.06 0.99 0.85\n1 0.99 0.85\n");
    rig.model->preview().loadLUT(cube);
    rig.model->preview().setLutBlend(0.75f);
    ASSERT_TRUE(rig.settle());
    ASSERT_TRUE(rig.model->preview().loadedLUT().has_value());
    auto *sidebar = view.findChild<SettingsSidebar *>();
    ASSERT_NE(sidebar, nullptr);
    // The LUT section opened, the denoise settings closed so it is in view.
    QTest::mouseClick(sidebar->lutHeader(), Qt::LeftButton);
    QTest::mouseClick(sidebar->denoiseHeader(), Qt::LeftButton);
    shoot(view, "lut_section");
}

TEST_F(Gallery, SidebarAndQueue) {
    using K = EngineState::Kind;
    {
        ModelScreen s(K::Ready);
        s.engine().setCameraModel(QStringLiteral("S1M2"));
        s.engine().setMatchedProfile(QStringLiteral("Calmgrain S1 Mk II"));
        s.engine().setDetectedISO(800);
        s.engine().setSuggestedSigma(2.4f);
        s.engine().setProtectSubjects(true);
        s.view->settingsSidebar()->lutHeader()->click();
        shoot(*s.view, "sidebar_all_open");
        s.view->settingsSidebar()->denoiseHeader()->click();
        // One editor library found beside the footage: the library box.
        const QString libs = s.h.root + "/Libraries";
        QDir().mkpath(libs + "/Feature Edit.fcpbundle/Day 1/Original Media");
        FCPLibraryDetector det(FCPLibraryDetector::Places{{libs}, {}});
        s.view->settingsSidebar()->outputSection()->setLibraryDetector(&det);
        det.refresh();
        shoot(*s.view, "sidebar_output_and_lut");
        s.view->settingsSidebar()->outputSection()->setLibraryDetector(nullptr);
    }
    {
        // An RGB source: its output picker names the movie written.
        ModelScreen s(K::Ready, "B001.r3d", INPUT_FORMAT_R3D);
        s.view->settingsSidebar()->denoiseHeader()->click();
        shoot(*s.view, "sidebar_output_rgb_source");
    }
    {
        // Fast motion: runs use fewer frames than the window set.
        ModelScreen s(K::Ready);
        s.engine().setMotionAvg(9.3f);
        shoot(*s.view, "sidebar_window_clamped");
    }
    {
        ModelScreen s(K::Ready, "A002", INPUT_FORMAT_DNG);
        s.engine().setMotionAvg(5.2f);
        s.view->settingsSidebar()->denoiseHeader()->click();
        using S = QueueItemStatus;
        s.engine().setQueue(
            {queueJob("A001_C003.mov", S::done()),
             queueJob("A001_C004.mov",
                      S::failed("cannot open input '/media/colourist/CARD_A/A001/A001_C004.mov': "
                                "the file is cut short: it ends inside its 'mdat' atom")),
             queueJob("A001_C005_with_a_rather_long_name_from_the_card.mov",
                      S::processing(0.42, 101, 240, "58s remaining", 2.4), 0, 240),
             queueJob("A001_C006.mov", S::pending())});
        s.engine().setQueueRunning(true);
        s.session.queueVisible = true;
        s.session.queueRunning = true;
        s.session.publish();
        shoot(*s.view, "queue_four_statuses");
        s.engine().setWatchFolder(QStringLiteral("/footage/incoming_from_set"), 15, 1.5f, 0);
        s.engine().setQueueRunning(false);
        s.engine().setQueue(
            {queueJob("A001_C003.mov", S::done()),
             queueJob("A001_C007.mov",
                      S::done("2 frames (41, 42, counted from 0) could not be read and were "
                              "replaced by neighbouring frames")),
             queueJob("A001_C006.mov", S::pending())});
        s.session.queueRunning = false;
        s.session.publish();
        shoot(*s.view, "watch_folder");
    }
}

TEST_F(Gallery, ProgressAndCompletion) {
    using K = EngineState::Kind;
    ModelScreen s(K::Processing);
    s.engine().setState(EngineState::processing(0.62, 149, 240, "58s remaining", 2.4));
    s.h.clock += 65;
    s.h.model->elapsedTick();
    s.session.state = s.engine().state();
    s.session.publish();
    shoot(*s.view, "progress");

    const QString out = s.h.root + "/Movies/A001_C003_0914XY_001_denoised.mov";
    {
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3'400'000, 'x'));
    }
    s.h.clock += 35;
    s.engine().setState(EngineState::done(QUrl::fromLocalFile(out)));
    s.h.model->handleFinish(out);
    s.session.state = s.engine().state();
    s.session.publish();
    shoot(*s.view, "completion");

    // A run of a few frames, done within a second.
    s.engine().setState(EngineState::processing(0.5, 4, 8, "1s remaining", 12.0));
    s.h.clock += 0.4;
    s.engine().setState(EngineState::done(QUrl::fromLocalFile(out)));
    s.session.state = s.engine().state();
    s.session.publish();
    shoot(*s.view, "completion_under_a_second");
}

}  // namespace
