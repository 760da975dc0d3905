// The gallery: every screen of a session view built over fakes and written as
// a PNG into <build>/screens/ for a person to look at. The checks here are
// only that each picture has the view's size and is not blank.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTest>

#include "app/ui/Theme.h"
#include "app/workspace/FormatHubView.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/SettingsSidebar.h"
#include "app/workspace/model/InputKind.h"
#include "tests/app/workspace/fake_session.h"
#include "tests/app/ui/gui_app.h"
#include "tests/app/workspace/model_harness.h"

namespace {

QString screensDir() {
    const QString dir = QStringLiteral(CG_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    return dir;
}

// Writes the widget's picture and checks it is a real screen.
void shoot(QWidget &w, const QString &name) {
    w.show();
    QCoreApplication::processEvents();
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

class Gallery : public ::testing::Test {
protected:
    void SetUp() override {
        guiApp();
        ui::theme::applyToApplication();
    }
};

TEST_F(Gallery, Hub) {
    FormatHubView hub;
    hub.resize(ui::theme::kSessionWidth, ui::theme::kSessionHeight);
    shoot(hub, "hub");
    hub.carousel().stepCarousel(+1);
    hub.carousel().stepCarousel(+1);
    hub.carousel().stepCarousel(+1);
    shoot(hub, "hub_red");
}

// One session view over a fake session in a given state.
struct Screen {
    FakeSession session;
    SessionView view{&session};
    explicit Screen(EngineState::Kind kind) {
        session.hub = false;
        session.state.kind = kind;
        if (kind != EngineState::Kind::Idle) {
            session.input = QUrl::fromLocalFile("/footage/A001_C003_0914XY_001.mov");
            session.width = 1920;
            session.height = 1080;
            session.frames = 48;
        }
        session.publish();
    }
};

TEST_F(Gallery, WorkspaceByState) {
    using K = EngineState::Kind;
    {
        Screen s(K::Idle);
        shoot(s.view, "empty");
        s.session.dragOver = true;
        s.session.publish();
        shoot(s.view, "empty_drag_over");
    }
    {
        Screen s(K::Analyzing);
        s.session.state.progress = 0.456;
        s.session.publish();
        shoot(s.view, "analyzing");
    }
    {
        Screen s(K::Ready);
        shoot(s.view, "ready");
    }
    {
        Screen s(K::Processing);
        s.session.state.run = {0.62, 30, 48, "12s remaining", 2.4};
        s.session.publish();
        shoot(s.view, "processing");
    }
    {
        Screen s(K::Done);
        s.session.state.outputURL =
            QUrl::fromLocalFile("/home/user/Videos/A001_C003_0914XY_001_denoised.mov");
        s.session.publish();
        shoot(s.view, "done");
    }
    {
        Screen s(K::Failed);
        s.session.state.message = "Encoding error during processing.";
        s.session.publish();
        shoot(s.view, "failed");
    }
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
    ModelHarness h;
    FakeSession session;
    std::unique_ptr<SessionView> view;
    explicit ModelScreen(EngineState::Kind kind, const QString &clipName = "A001_C003_0914XY_001.mov",
                         int inputKind = InputKind::proresRaw) {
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
        shoot(*s.view, "sidebar_output_and_lut");
    }
    {
        ModelScreen s(K::Ready, "A002", InputKind::cinemaDng);
        s.engine().setMotionAvg(5.2f);
        s.view->settingsSidebar()->denoiseHeader()->click();
        using S = QueueItemStatus;
        s.engine().setQueue({queueJob("A001_C003.mov", S::done()),
                             queueJob("A001_C004.mov", S::failed("Could not open input file.")),
                             queueJob("A001_C005_with_a_rather_long_name_from_the_card.mov",
                                    S::processing(0.42, 101, 240, "58s remaining", 2.4), 0, 240),
                             queueJob("A001_C006.mov", S::pending())});
        s.engine().setQueueRunning(true);
        s.session.queueVisible = true;
        s.session.queueRunning = true;
        s.session.publish();
        shoot(*s.view, "queue_four_statuses");
        s.h.ops.setWatchFolder(QStringLiteral("/footage/incoming_from_set"), 15, 1.5f, 0);
        s.engine().setQueueRunning(false);
        s.engine().setQueue({queueJob("A001_C003.mov", S::done()), queueJob("A001_C006.mov", S::pending())});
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
}

}  // namespace
