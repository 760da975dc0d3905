// The gallery: every screen of a session view built over fakes and written as
// a PNG into <build>/screens/ for a person to look at. The checks here are
// only that each picture has the view's size and is not blank.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSet>
#include <QTest>

#include "app/ui/Theme.h"
#include "app/workspace/FormatHubView.h"
#include "app/workspace/SessionView.h"
#include "tests/app/workspace/fake_session.h"
#include "tests/app/ui/gui_app.h"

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

}  // namespace
