#include <gtest/gtest.h>

#include "tests/fixtures/app/qt_app.h"

#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "app/ui/Dialogs.h"
#include "app/ui/ToolButton.h"
#include "app/workspace/SessionToolbar.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/hub/FormatHubView.h"
#include "app/workspace/screens/AnalyzingView.h"
#include "app/workspace/screens/CompletionScreen.h"
#include "app/workspace/screens/DropZone.h"
#include "app/workspace/screens/ErrorRow.h"
#include "app/workspace/screens/MainArea.h"
#include "app/workspace/screens/ProcessingScreen.h"
#include "app/workspace/sidebar/LoadedFileCard.h"
#include "tests/app/ui/gui_app.h"
#include "tests/app/workspace/fake_session.h"

namespace {

using Kind = EngineState::Kind;
using Screen = MainArea::Screen;

// Answers every panel with a chosen path and records alerts instead of
// showing them.
class ScriptedDialogs : public ui::Dialogs {
  public:
    struct Shown {
        ui::Alert alert;
        std::function<void(int)> closed;
    };
    std::vector<Shown> alerts;
    QString nextFile;
    int panels = 0;

    void showAlert(QWidget *, const ui::Alert &a, std::function<void(int)> closed) override {
        alerts.push_back({a, std::move(closed)});
    }
    bool alertOpen() const override { return false; }
    void chooseFile(QWidget *, const QString &, const QStringList &,
                    std::function<void(QString)> chosen) override {
        ++panels;
        chosen(nextFile);
    }
    // Presses button `index` of the newest alert.
    void press(int index) {
        auto closed = alerts.back().closed;
        closed(index);
    }
};

struct Fixture {
    struct App {
        App() { guiApp(); }
    } app;  // before any widget
    FakeSession session;
    ScriptedDialogs dialogs;
    SessionView view{&session, &dialogs};
    Fixture() { view.show(); }
    void workspace(Kind kind, QUrl input = QUrl::fromLocalFile("/clips/A001.mov")) {
        session.hub = false;
        session.input = input;
        session.state = {};
        session.state.kind = kind;
        session.publish();
    }
    MainArea &area() { return *view.mainArea(); }
    SessionToolbar &bar() { return *view.toolbar(); }
};

// The main area follows the engine's state, and with it the toolbar's main
// action and whether the sidebar can be used.
TEST(SessionView, EachStateShowsItsScreen) {
    struct Case {
        Kind kind;
        Screen screen;
        bool cancelInToolbar;
        bool sidebarEnabled;
        bool errorRow;
    };
    const Case cases[] = {
        {Kind::Idle, Screen::DropZone, false, true, false},
        {Kind::Analyzing, Screen::Analyzing, false, false, false},
        {Kind::Ready, Screen::Panel, false, true, false},
        {Kind::Processing, Screen::Processing, true, false, false},
        {Kind::Done, Screen::Completion, false, true, false},
        {Kind::Failed, Screen::Panel, false, true, true},
        {Kind::Cancelled, Screen::Panel, false, true, false},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.workspace(c.kind);
        SCOPED_TRACE(int(c.kind));
        EXPECT_EQ(f.area().screen(), c.screen);
        EXPECT_EQ(f.bar().cancelButton()->isVisible(), c.cancelInToolbar);
        EXPECT_EQ(f.bar().denoiseButton()->isVisible(), !c.cancelInToolbar);
        EXPECT_EQ(f.view.sidebar()->isEnabled(), c.sidebarEnabled);
        EXPECT_EQ(f.area().errorRow()->isVisible(), c.errorRow);
    }
}

TEST(SessionView, ScreensCarryTheirValuesAndActions) {
    Fixture f;
    f.workspace(Kind::Analyzing);
    for (auto [p, text] : {std::pair{0.456, "45%"}, {1.0, "100%"}, {0.0, "0%"}}) {
        f.session.state.progress = p;
        f.session.publish();
        EXPECT_EQ(f.area().analyzingView()->percentText(), text);
    }
    QTest::mouseClick(f.area().analyzingView()->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(f.session.calls.contains("cancelAnalysis"));
    EXPECT_EQ(f.area().screen(), Screen::DropZone);    // the fake went idle
    EXPECT_EQ(f.view.fileCard()->name(), "A001.mov");  // the clip stays

    f.workspace(Kind::Failed);
    f.session.state.message = "Could not create output file.";
    f.session.publish();
    EXPECT_EQ(f.area().errorRow()->message(), "Could not create output file.");
    QTest::mouseClick(f.area().errorRow()->dismissButton(), Qt::LeftButton);
    EXPECT_EQ(f.area().screen(), Screen::Panel);
    EXPECT_FALSE(f.area().errorRow()->isVisible());

    // The completion screen reports each arrival in done once.
    f.session.state = {};
    f.session.state.kind = Kind::Done;
    f.session.state.outputURL = QUrl::fromLocalFile("/out/A001_denoised.mov");
    f.session.publish();
    f.session.publish();
    EXPECT_EQ(f.session.calls.count("handleFinish:A001_denoised.mov"), 1);
    EXPECT_EQ(f.area().completionScreen()->outputName(), "A001_denoised.mov");
    EXPECT_FALSE(f.area().completionScreen()->noticeShown());
    // A run that replaced frames says so under the output's name.
    f.session.state.message = "1 frame (4, counted from 0) could not be read";
    f.session.publish();
    EXPECT_TRUE(f.area().completionScreen()->noticeShown());
    EXPECT_EQ(f.area().completionScreen()->notice(),
              "1 frame (4, counted from 0) could not be read.");
    EXPECT_EQ(f.session.calls.count("handleFinish:A001_denoised.mov"), 1);

    // Trim and queue sections come and go with their fields.
    f.workspace(Kind::Ready);
    for (int frames : {1, 2}) {
        f.session.frames = frames;
        f.session.publish();
        EXPECT_EQ(f.area().trimVisible(), frames > 1);
    }
    f.session.queueVisible = true;
    f.session.publish();
    EXPECT_TRUE(f.area().queueVisible());
}

TEST(SessionView, ToolbarItemsFollowHubClipAndQueue) {
    Fixture f;
    // On the hub the toolbar is empty.
    const QList<QWidget *> items = {f.bar().hubButton(), f.bar().openButton(),
                                    f.bar().deviceBadge(), f.bar().denoiseButton(),
                                    f.bar().cancelButton()};
    for (QWidget *w : items) EXPECT_FALSE(w->isVisible());
    f.workspace(Kind::Idle, QUrl());
    // The badge names the device the filter really runs on.
    EXPECT_TRUE(f.bar().deviceBadge()->isVisible());
    EXPECT_EQ(f.bar().deviceBadge()->text(), "CPU");
    EXPECT_EQ(f.bar().deviceBadge()->accessibleName(),
              "Compute device: CPU compute device (8 threads)");
    EXPECT_FALSE(f.bar().deviceBadge()->text().contains("GPU"));
    EXPECT_FALSE(f.bar().denoiseButton()->isEnabled());  // no clip
    f.workspace(Kind::Analyzing);
    EXPECT_FALSE(f.bar().denoiseButton()->isEnabled());  // it would do nothing yet
    f.workspace(Kind::Ready);
    EXPECT_TRUE(f.bar().denoiseButton()->isEnabled());
    f.session.queueRunning = true;
    f.session.publish();
    EXPECT_FALSE(f.bar().denoiseButton()->isEnabled());

    f.session.device.clear();
    f.session.queueRunning = false;
    f.session.publish();
    EXPECT_FALSE(f.bar().deviceBadge()->isVisible());
    QTest::mouseClick(f.bar().denoiseButton(), Qt::LeftButton);
    QTest::mouseClick(f.bar().hubButton(), Qt::LeftButton);
    EXPECT_EQ(f.session.calls, (QStringList{"startDenoise", "showHub"}));
    EXPECT_NE(f.view.hub(), nullptr);
}

TEST(SessionView, OpenAndChangeRunTheInputPanel) {
    Fixture f;
    f.workspace(Kind::Idle, QUrl());
    f.dialogs.nextFile = "/clips/B002.mov";
    QTest::mouseClick(f.area().dropZone(), Qt::LeftButton);
    EXPECT_EQ(f.dialogs.panels, 1);
    EXPECT_EQ(f.session.calls, (QStringList{"openFilePicker", "filePickerClosed:/clips/B002.mov"}));
    f.dialogs.nextFile.clear();
    QTest::mouseClick(f.bar().openButton(), Qt::LeftButton);
    EXPECT_EQ(f.dialogs.panels, 2);
    EXPECT_EQ(f.session.calls.last(), "filePickerClosed:");
}

// Real drag-and-drop events on the drop zone, as a file manager sends them.
TEST(SessionView, DroppedFilesLoadTheFirstOnly) {
    Fixture f;
    f.workspace(Kind::Idle, QUrl());
    DropZone *zone = f.area().dropZone();
    const QPoint at = zone->rect().center();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/clips/one.mov"), QUrl::fromLocalFile("/clips/two.mov"),
                  QUrl::fromLocalFile("/clips/three.mov")});
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(f.session.dragOver);
    EXPECT_DOUBLE_EQ(zone->highlight(), 1.0);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
    EXPECT_FALSE(f.session.dragOver);
    ASSERT_TRUE(testkit::wait_until([&] { return f.session.loaded.size() == 1; }, 5000));
    EXPECT_EQ(f.session.loaded.first().toLocalFile(), "/clips/one.mov");

    // A drop that carries no file URL is refused and changes nothing.
    QMimeData text;
    text.setText("not a file");
    QDragEnterEvent refused(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &refused);
    EXPECT_FALSE(refused.isAccepted());
    // Raw file-URL bytes are taken when no URL list is there.
    QMimeData raw;
    raw.setData("text/uri-list", "file:///clips/dng_folder\r\n");
    EXPECT_EQ(DropZone::droppedURL(&raw)->toLocalFile(), "/clips/dng_folder");
}

TEST(SessionView, UnsupportedFileAlertClearsOnlyTheMessage) {
    Fixture f;
    f.workspace(Kind::Ready);
    f.session.error =
        "Unsupported format. Use ProRes RAW .mov, CinemaDNG (.dng), BRAW, Canon CRM, "
        "ARRIRAW (.ari), MXF, or RED R3D.";
    f.session.publish();
    ASSERT_EQ(f.dialogs.alerts.size(), 1u);
    EXPECT_EQ(f.dialogs.alerts[0].alert.title, "Unsupported File");
    EXPECT_EQ(f.dialogs.alerts[0].alert.message, *f.session.error);
    f.session.publish();  // redraws do not open it again
    EXPECT_EQ(f.dialogs.alerts.size(), 1u);
    f.session.error = "File not found.";  // a second error replaces the message
    f.session.publish();
    ASSERT_EQ(f.dialogs.alerts.size(), 2u);
    EXPECT_EQ(f.dialogs.alerts[1].alert.message, "File not found.");
    f.dialogs.press(0);
    EXPECT_FALSE(f.session.error);
    // The session goes on: clip loaded, Denoise available.
    EXPECT_EQ(f.area().screen(), Screen::Panel);
    EXPECT_TRUE(f.bar().denoiseButton()->isEnabled());
    f.session.error = "File not found.";  // the same text again shows again
    f.session.publish();
    EXPECT_EQ(f.dialogs.alerts.size(), 3u);
    f.dialogs.press(0);
    // An output or LUT problem is titled by what it is about.
    f.session.errorTitle = "Cannot Write Output";
    f.session.error = "The output folder does not exist: /gone";
    f.session.publish();
    ASSERT_EQ(f.dialogs.alerts.size(), 4u);
    EXPECT_EQ(f.dialogs.alerts[3].alert.title, "Cannot Write Output");
}

TEST(SessionView, AFileNothingCanShowIsNamedInAnAlert) {
    Fixture f;
    f.workspace(Kind::Done);
    emit f.area().completionScreen()->revealFailed("/footage/out/A001_denoised.mov");
    ASSERT_EQ(f.dialogs.alerts.size(), 1u);
    EXPECT_EQ(f.dialogs.alerts[0].alert.title, "Cannot Show the File");
    EXPECT_TRUE(f.dialogs.alerts[0].alert.message.endsWith("\n/footage/out/A001_denoised.mov"));
}

TEST(LoadedFileCard, DetailLineByWhatIsKnown) {
    guiApp();
    struct Case {
        int w, h, frames;
        const char *detail;
    };
    const Case cases[] = {{0, 1080, 48, ""},
                          {1920, 0, 48, ""},
                          {1920, 1080, 0, "1920\u00d71080"},
                          {1920, 1080, 48, "1920\u00d71080 \u00b7 48 frames"},
                          {4096, 2160, 1, "4096\u00d72160 \u00b7 1 frames"}};
    for (const Case &c : cases) {
        LoadedFileCard card;
        card.show();
        card.setClip("dng_folder", c.w, c.h, c.frames);
        EXPECT_EQ(card.detailText(), QString::fromUtf8(c.detail)) << c.w << "x" << c.h;
    }
}

// The hub driven by real key, wheel and mouse events selects the formats in
// catalogue order and hands the chosen one to the session.
TEST(FormatHub, KeysWheelAndDragSelectInOrder) {
    Fixture f;
    FormatHubView *hub = f.view.hub();
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->shownName(), "ProRes RAW");
    QTest::keyClick(hub, Qt::Key_Right);
    EXPECT_EQ(hub->shownName(), "Blackmagic RAW");
    QTest::keyClick(hub, Qt::Key_D);
    EXPECT_EQ(hub->shownName(), "ARRIRAW");
    QTest::keyClick(hub, Qt::Key_A);
    QTest::keyClick(hub, Qt::Key_Left);
    QTest::keyClick(hub, Qt::Key_Left);
    EXPECT_EQ(hub->shownName(), "Z CAM ZRAW");

    // One wheel notch away from the user: the next format.
    const QPointF pos = hub->rect().center();
    QWheelEvent up(pos, hub->mapToGlobal(pos), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(hub, &up);
    EXPECT_EQ(hub->shownName(), "ProRes RAW");
    QApplication::sendEvent(hub, &up);  // within the lock: dropped
    EXPECT_EQ(hub->shownName(), "ProRes RAW");
    ASSERT_TRUE(testkit::wait_until([&] { return !hub->carousel().isScrolling(); }, 5000));
    // A trackpad swipe to the right reports pixels: the previous format.
    QWheelEvent swipe(pos, hub->mapToGlobal(pos), QPoint(20, 2), QPoint(), Qt::NoButton,
                      Qt::NoModifier, Qt::ScrollUpdate, false);
    QApplication::sendEvent(hub, &swipe);
    EXPECT_EQ(hub->shownName(), "Z CAM ZRAW");

    // Drag 60 points to the left across the ring: one format on.
    const QPoint start = hub->ringRect().center() + QPoint(0, 60);
    QTest::mousePress(hub, Qt::LeftButton, {}, start);
    QTest::mouseMove(hub, start - QPoint(30, 0));
    QTest::mouseMove(hub, start - QPoint(60, 0));
    QTest::mouseRelease(hub, Qt::LeftButton, {}, start - QPoint(60, 0));
    EXPECT_EQ(hub->shownName(), "ProRes RAW");

    // A click on the neighbour turns nothing: it zooms and chooses it.
    const QPoint neighbour = hub->orbRect(1).center().toPoint();
    QTest::mouseClick(hub, Qt::LeftButton, {}, neighbour);
    ASSERT_TRUE(testkit::wait_until(
        [&] { return f.session.calls.contains("selectFormat:Blackmagic RAW"); }, 5000));
    EXPECT_FALSE(f.session.hub);
    EXPECT_EQ(f.view.hub(), nullptr);
    EXPECT_EQ(f.area().screen(), Screen::DropZone);
}

// A format that needs a decoder kit is refused with an alert; once it closes
// the hub is back on its ring and answers keys and clicks.
TEST(FormatHub, RefusedFormatLeavesAUsableHub) {
    Fixture f;
    FormatHubView *hub = f.view.hub();
    for (int i = 0; i < 3; ++i) QTest::keyClick(hub, Qt::Key_Right);
    ASSERT_EQ(hub->shownName(), "RED R3D");
    QTest::keyClick(hub, Qt::Key_Return);
    EXPECT_TRUE(hub->carousel().zoomingIndex());
    QTest::keyClick(hub, Qt::Key_Right);  // ignored while zooming
    ASSERT_TRUE(testkit::wait_until([&] { return !f.dialogs.alerts.empty(); }, 5000));
    const ui::Alert &a = f.dialogs.alerts.back().alert;
    EXPECT_EQ(a.title, "RED SDK Required");
    EXPECT_TRUE(
        a.message.startsWith("RED R3D support requires the RED SDK, which is free to "
                             "download from www.red.com/developer."));
    ASSERT_EQ(a.buttons.size(), 2);
    EXPECT_EQ(a.buttons[0].text, "Download SDK");
    EXPECT_EQ(a.buttons[1].text, "OK");
    EXPECT_EQ(f.view.hub(), hub);

    f.dialogs.press(1);
    EXPECT_FALSE(f.session.sdkAlert);
    EXPECT_FALSE(hub->carousel().zoomingIndex());
    QTest::keyClick(hub, Qt::Key_Right);
    EXPECT_EQ(hub->shownName(), "CinemaDNG");
    QTest::mouseClick(hub, Qt::LeftButton, {}, hub->orbRect(4).center().toPoint());
    ASSERT_TRUE(testkit::wait_until(
        [&] { return f.session.calls.contains("selectFormat:CinemaDNG"); }, 5000));
}

}  // namespace
