#include <gtest/gtest.h>

#include "tests/fixtures/app/qt_app.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <optional>

#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FocusRing.h"
#include "app/ui/Icons.h"
#include "app/ui/Motion.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/Shadow.h"
#include "app/ui/Theme.h"
#include "tests/app/ui/gui_app.h"

namespace {

int opaquePixels(const QImage &img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 0;
    return n;
}

// Every symbol the interface names draws, from the theme or from our own
// drawings, and takes the colour it is asked for.
TEST(Symbols, EveryKnownNameDrawsInItsColour) {
    guiApp();
    const QStringList names = ui::knownSymbols();
    for (const char *used : {"chevron.left", "folder", "xmark.circle", "wand.and.sparkles",
                             "exclamationmark.triangle.fill", "arrow.down.circle", "film"})
        EXPECT_TRUE(names.contains(used)) << used;
    for (const QString &n : names) {
        const QImage img = ui::symbol(n, QColor(255, 0, 0), 32).toImage();
        ASSERT_FALSE(img.isNull()) << n.toStdString();
        EXPECT_GT(opaquePixels(img), 20) << n.toStdString();
        bool onlyRed = true;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                if (qAlpha(p) > 128 && (qGreen(p) > 40 || qBlue(p) > 40)) onlyRed = false;
            }
        EXPECT_TRUE(onlyRed) << n.toStdString();
    }
    EXPECT_TRUE(ui::symbol("no.such.symbol", Qt::red, 16).isNull());
}

TEST(Symbols, MissingThemeFallsBackToDrawings) {
    guiApp();
    QTemporaryDir empty;
    ui::setIconThemeRoot(empty.path());
    for (const QString &n : ui::knownSymbols()) EXPECT_TRUE(ui::hasSymbol(n)) << n.toStdString();
    ui::setIconThemeRoot("/usr/share/icons/Adwaita");
}

TEST(Curves, SpringsSettleAndEasingsEnd) {
    struct Case {
        ui::Curve curve;
        bool overshoots;
    };
    const Case cases[] = {{ui::Curve::spring(0.3, 0.7), true},
                          {ui::Curve::spring(0.35, 0.8), true},
                          {ui::Curve::spring(0.5, 1.0), false},
                          {ui::Curve::easeInOut(0.3), false},
                          {ui::Curve::easeIn(0.4), false}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.curve.progress(0.0), 0.0);
        const double end = c.curve.duration();
        EXPECT_GT(end, 0.0);
        EXPECT_NEAR(c.curve.progress(end), 1.0, 2e-3);
        double peak = 0;
        for (double t = 0; t <= end; t += 0.005) peak = std::max(peak, c.curve.progress(t));
        EXPECT_EQ(peak > 1.0005, c.overshoots);
    }
    // An ease-in starts slowly: a quarter of the time covers far less than a quarter.
    EXPECT_LT(ui::Curve::easeIn(0.4).progress(0.1), 0.1);
}

TEST(Curves, AnimationsOffApplyTheEndAtOnce) {
    guiApp();
    QObject owner;
    double seen = 0;
    bool done = false;
    EXPECT_EQ(ui::animate(
                  &owner, 0, 5, ui::Curve::spring(0.3, 0.7), [&](double v) { seen = v; },
                  [&] { done = true; }),
              nullptr);
    EXPECT_EQ(seen, 5.0);
    EXPECT_TRUE(done);

    ui::setAnimationsEnabled(true);
    ui::AnimatedValue v(0.0);
    QSignalSpy spy(&v, &ui::AnimatedValue::valueChanged);
    v.setTarget(1.0, ui::Curve::easeInOut(0.15));
    EXPECT_TRUE(v.running());
    v.setTarget(2.0, ui::Curve::easeInOut(0.15));  // retarget mid-flight
    ASSERT_TRUE(testkit::wait_until([&] { return v.value() == 2.0; }, 5000));
    EXPECT_FALSE(v.running());
    EXPECT_GT(spy.count(), 1);
    ui::setAnimationsEnabled(false);
}

TEST(Shadows, BlurSpreadsAndIsCached) {
    guiApp();
    ui::clearShadowCache();
    QPainterPath disc;
    disc.addEllipse(QRectF(0, 0, 40, 40));
    QPointF origin;
    const QImage img = ui::blurredShape(disc, QColor(0, 0, 0, 200), 12, &origin);
    EXPECT_LT(origin.x(), 0.0);
    EXPECT_GT(img.width(), 40);
    // Soft edges: the centre is darkest, the rim half way, the far corner clear.
    const int cx = int(-origin.x()) + 20, cy = int(-origin.y()) + 20;
    const int centre = qAlpha(img.pixel(cx, cy));
    const int edge = qAlpha(img.pixel(cx + 20, cy));
    EXPECT_GT(centre, edge);
    EXPECT_GT(edge, 30);
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
    EXPECT_EQ(ui::shadowCacheSize(), 1);
    ui::blurredShape(disc, QColor(0, 0, 0, 200), 12, nullptr);
    EXPECT_EQ(ui::shadowCacheSize(), 1);
    ui::blurredShape(disc, QColor(0, 0, 0, 200), 6, nullptr);
    EXPECT_EQ(ui::shadowCacheSize(), 2);
}

TEST(Controls, ElidedLabelAndSegments) {
    guiApp();
    ui::ElidedLabel label("a_very_long_clip_name_from_the_camera_A001C003.mov");
    label.setElideMode(Qt::ElideMiddle);
    label.resize(120, 20);
    EXPECT_TRUE(label.shownText().contains(QChar(0x2026)));
    EXPECT_TRUE(label.shownText().endsWith(".mov"));
    label.resize(2000, 20);
    EXPECT_EQ(label.shownText(), label.text());

    ui::SegmentedControl seg({"Histogram", "Waveform"});
    seg.resize(200, 24);
    QSignalSpy spy(&seg, &ui::SegmentedControl::activated);
    seg.setCurrentIndex(1);  // in code: no signal
    EXPECT_EQ(spy.count(), 0);
    QTest::mouseClick(&seg, Qt::LeftButton, {}, seg.segmentRect(0).center());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 0);
}

TEST(Dialogs, AlertAnswersOnceAndANewerOneReplacesIt) {
    guiApp();
    QWidget window;
    window.show();
    ui::Dialogs d;
    std::vector<QString> answers;
    auto alert = [](QString msg) {
        return ui::Alert{"Unsupported File", msg, {{"OK", ui::AlertButton::Role::Cancel, {}}}};
    };
    d.showAlert(&window, alert("first"),
                [&](int i) { answers.push_back("first:" + QString::number(i)); });
    d.showAlert(&window, alert("second"),
                [&](int i) { answers.push_back("second:" + QString::number(i)); });
    ASSERT_TRUE(d.alertOpen());
    EXPECT_TRUE(d.currentAlertBox()->informativeText().contains("second"));
    QTest::keyClick(d.currentAlertBox(), Qt::Key_Escape);
    ASSERT_TRUE(testkit::wait_until([&] { return !d.alertOpen(); }, 5000));
    EXPECT_EQ(answers, std::vector<QString>{"second:0"});
}

// Return presses the Cancel button where there is one, else the first plain
// one; a destructive button is never pressed by a key.
TEST(Dialogs, ReturnNeverPressesADestructiveButton) {
    guiApp();
    QWidget window;
    window.show();
    using R = ui::AlertButton::Role;
    const struct {
        QList<ui::AlertButton> buttons;
        int onReturn;
    } cases[] = {
        {{{"Recover", R::Default, {}}, {"Discard", R::Destructive, {}}}, 0},
        {{{"Discard", R::Destructive, {}}, {"Recover", R::Default, {}}}, 1},
        {{{"Cancel and Quit", R::Default, {}}, {"Keep Running", R::Cancel, {}}}, 1},
    };
    for (const auto &c : cases) {
        ui::Dialogs d;
        std::optional<int> answer;
        d.showAlert(&window, {"Recover Sessions?", "1 session", c.buttons},
                    [&](int i) { answer = i; });
        ASSERT_TRUE(d.alertOpen());
        QTest::keyClick(d.currentAlertBox(), Qt::Key_Return);
        ASSERT_TRUE(testkit::wait_until([&] { return answer.has_value(); }, 5000));
        EXPECT_EQ(*answer, c.onReturn) << c.buttons[0].text.toStdString();
    }
}

// Keyboard focus on a control that a style sheet took the platform's focus
// frame from is drawn by the ring around it; a click draws none.
TEST(FocusRing, FollowsKeyboardFocusOnStyledControls) {
    guiApp();
    ui::FocusRing ring;
    QWidget window;
    auto *row = new QHBoxLayout(&window);
    auto *plain = new QPushButton("Plain", &window);
    auto *styled = new QPushButton("Styled", &window);
    styled->setStyleSheet("QPushButton { border: none; background: #0a84ff; color: white; }");
    auto *tool = new QToolButton(&window);
    row->addWidget(plain);
    row->addWidget(styled);
    row->addWidget(tool);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(ui::FocusRing::wantsRing(plain));  // the style draws its own
    EXPECT_TRUE(ui::FocusRing::wantsRing(styled));
    EXPECT_TRUE(ui::FocusRing::wantsRing(tool));

    styled->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(ring.target(), styled);
    ASSERT_TRUE(ring.ringWidget());
    EXPECT_TRUE(ring.ringWidget()->isVisible());
    EXPECT_TRUE(ring.ringWidget()->geometry().contains(styled->geometry()));
    styled->resize(styled->width() + 20, styled->height());
    EXPECT_TRUE(ring.ringWidget()->geometry().contains(styled->geometry()));

    plain->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(ring.target(), nullptr);
    EXPECT_FALSE(ring.ringWidget());
    styled->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(ring.target(), nullptr);
    tool->setFocus(Qt::BacktabFocusReason);
    EXPECT_EQ(ring.target(), tool);
    tool->hide();
    EXPECT_EQ(ring.target(), nullptr);
}

// Hiding a row of tool buttons that holds keyboard focus (as the tab strip
// does when it is rebuilt) moves focus along the row from button to button:
// the ring follows without pulling a widget out from under the hiding.
TEST(FocusRing, FollowsFocusThroughARowBeingHidden) {
    guiApp();
    ui::FocusRing ring;
    QWidget window;
    auto *strip = new QHBoxLayout(&window);
    std::vector<QWidget *> items;
    for (int i = 0; i < 3; ++i) {
        auto *item = new QWidget(&window);
        auto *row = new QHBoxLayout(item);
        for (int b = 0; b < 2; ++b) row->addWidget(new QToolButton(item));
        strip->addWidget(item);
        items.push_back(item);
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto *first = items[0]->findChild<QToolButton *>();
    first->clearFocus();
    first->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(ring.target(), first);
    for (QWidget *item : items) item->hide();
    EXPECT_FALSE(ring.target() && !ring.target()->isVisible());
}

// Names are drawn whole: an underscore, which sits below the text's
// baseline, is not cut off by the label's edge.
TEST(Controls, ElidedLabelDrawsUnderscores) {
    guiApp();
    ui::ElidedLabel label("___");
    label.setFont(ui::theme::font(ui::TextStyle::Caption));
    label.resize(label.sizeHint());
    QImage img(label.size(), QImage::Format_ARGB32);
    img.fill(Qt::white);
    label.render(&img);
    int ink = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) ink += qGray(img.pixel(x, y)) < 160;
    EXPECT_GE(ink, label.sizeHint().width() / 2) << "the underscores are cut off";
}

// Menus as drawn with the program's palette: an item that cannot be chosen
// must not read like one that can.
TEST(Theme, DisabledMenuItemsAreDrawnFainter) {
    guiApp();
    ui::theme::applyToApplication();
    QMenu menu;
    menu.addAction(QStringLiteral("Denoise Denoise"));
    menu.addAction(QStringLiteral("Denoise Denoise"))->setEnabled(false);
    menu.adjustSize();
    const QImage img = menu.grab().toImage();
    // The darkest text pixel of each item's row: ink, not background.
    auto darkest = [&](QAction *a) {
        const QRect r = menu.actionGeometry(a);
        int least = 255;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                least = std::min(least, qGray(img.pixel(x, y)));
        return least;
    };
    const int enabled = darkest(menu.actions()[0]), disabled = darkest(menu.actions()[1]);
    EXPECT_LT(enabled, 80);
    EXPECT_GT(disabled, enabled + 60) << enabled << " " << disabled;
    // Labels tinted in code keep the difference.
    QPalette pal;
    ui::theme::setTextColour(pal, ui::theme::red());
    EXPECT_EQ(pal.color(QPalette::Active, QPalette::WindowText), ui::theme::red());
    EXPECT_LT(pal.color(QPalette::Disabled, QPalette::WindowText).alphaF(), 0.5);
}

// Alerts are wide enough for their titles and a path, and show a picture
// when they bring one (the About box) in place of the warning sign.
TEST(Dialogs, AlertsAreWideAndShowTheirPicture) {
    guiApp();
    QWidget window;
    window.show();
    ui::Dialogs d;
    d.showAlert(
        &window,
        {"Unsupported File", "File not found.", {{"OK", ui::AlertButton::Role::Cancel, {}}}},
        [](int) {});
    QMessageBox *box = d.currentAlertBox();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(box->windowTitle(), "Unsupported File");
    EXPECT_GE(box->width(), ui::Dialogs::kMinimumTextWidth);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // Quotes, ampersands and angle brackets in a message show as they are.
    const QString quoted = R"(Cannot write into "Day 1 & 2" <backup>: Permission denied)";
    d.showAlert(&window, {"Output Error", quoted, {{"OK", ui::AlertButton::Role::Cancel, {}}}},
                [](int) {});
    box = d.currentAlertBox();
    auto *info = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->text(), quoted);
    EXPECT_EQ(info->textFormat(), Qt::PlainText);
    QPixmap picture(64, 64);
    picture.fill(Qt::red);
    ui::Alert about{"About Calmgrain", "Version 1", {{"OK", ui::AlertButton::Role::Cancel, {}}}};
    about.picture = picture;
    d.showAlert(&window, about, [](int) {});
    box = d.currentAlertBox();
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->iconPixmap().toImage().pixel(32, 32), QColor(Qt::red).rgb());
    box->close();
}

}  // namespace
