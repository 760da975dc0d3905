// Screenshots of the window application's own screens under Xvfb, for a
// person to look at: the splash, the onboarding and consent sheets after a
// first start, the settings window and a window with three tabs. Along the
// way the first start is driven as a user meets it.
#include <gtest/gtest.h>

#include "tests/app/shell/e2e/xvfb_world.h"
#include "tests/fixtures/app/qt_app.h"

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/engine/Preferences.h"
#include "app/shell/MainWindow.h"
#include "app/shell/OnboardingView.h"
#include "app/shell/SettingsView.h"
#include "app/shell/ShellApp.h"
#include "app/shell/SplashView.h"
#include "app/shell/TabContainer.h"
#include "app/shell/training/TrainingConsentView.h"

namespace {

TEST(ShellScreens, FirstStartSettingsAndTabs) {
    if (!testkit::xvfbWorld().ready) GTEST_SKIP() << "no X server (Xvfb) here";
    Preferences &prefs = Preferences::shared();
    prefs.setOnboardingShown(false);
    prefs.setTrainingDataConsentShown(false);
    prefs.remove(QString::fromLatin1(Preferences::kTrainingDataConsent));

    ShellApp shell;
    shell.show();
    MainWindow *window = shell.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_NE(window->splash(), nullptr);
    SplashView *splash = window->splash();
    ASSERT_TRUE(testkit::wait_until([&] { return splash->progress() >= 0.75; }, 20000));
    testkit::shoot(window, "shell_splash");

    // After the splash: the onboarding sheet, then the consent sheet once it
    // is closed.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return shell.onboarding() && shell.onboarding()->isVisible(); }, 30000));
    EXPECT_TRUE(window->tabsShownYet());
    EXPECT_TRUE(prefs.onboardingShown());
    EXPECT_FALSE(prefs.trainingDataConsentShown());
    OnboardingView *onboarding = shell.onboarding();
    EXPECT_EQ(onboarding->width(), OnboardingView::kWidth);
    testkit::shoot(onboarding, "shell_onboarding");
    QTest::keyClick(onboarding, Qt::Key_Return);
    ASSERT_TRUE(testkit::wait_until([&] { return shell.consent() && shell.consent()->isVisible(); },
                                    30000));
    EXPECT_FALSE(shell.onboarding());
    EXPECT_TRUE(prefs.trainingDataConsentShown());
    TrainingConsentView *consent = shell.consent();
    EXPECT_EQ(consent->width(), TrainingConsentView::kWidth);
    testkit::shoot(consent, "shell_consent");
    QTest::mouseClick(consent->noThanksButton(), Qt::LeftButton);
    ASSERT_TRUE(testkit::wait_until([&] { return !shell.consent(); }, 10000));
    EXPECT_TRUE(prefs.contains(QString::fromLatin1(Preferences::kTrainingDataConsent)));
    EXPECT_FALSE(prefs.trainingDataConsent());

    // Settings, through the Edit menu's command, top and bottom of its form.
    window->action(QStringLiteral("Settings…"))->trigger();
    ASSERT_TRUE(shell.settings());
    SettingsView *settings = shell.settings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_EQ(settings->size(), QSize(SettingsView::kWidth, SettingsView::kHeight));
    testkit::shoot(settings, "shell_settings");
    prefs.setTrainingDataConsent(true);  // the counters show
    auto *scroll = settings->findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    testkit::shoot(settings, "shell_settings_lower");
    prefs.setTrainingDataConsent(false);
    settings->close();
    ASSERT_TRUE(testkit::wait_until([&] { return !shell.settings(); }, 10000));

    // Three tabs.
    window->activateWindow();
    window->action(QStringLiteral("New Tab"))->trigger();
    window->action(QStringLiteral("New Tab"))->trigger();
    ASSERT_EQ(window->tabs()->sessionIds().size(), 3);
    testkit::shoot(window, "shell_three_tabs");
}

}  // namespace
