// The start of the window application offscreen: which first-run sheets come
// after the splash and when, the splash's own sequence, and the two sheets'
// answers.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/engine/Preferences.h"
#include "app/shell/FirstRunSequencer.h"
#include "app/shell/OnboardingView.h"
#include "app/shell/SplashView.h"
#include "app/shell/training/TrainingConsentView.h"
#include "tests/app/ui/gui_app.h"
#include "tests/fixtures/app/qt_app.h"

namespace {

using Sheet = FirstRunSequencer::Sheet;

struct Prefs {
    QTemporaryDir dir;
    Preferences prefs{dir.filePath("prefs.ini")};
};

// The four combinations of the stored flags: what comes after the splash,
// with each sheet closed at once, and no sooner than its delay.
TEST(FirstRun, SheetsAfterTheSplashByTheStoredFlags) {
    guiApp();
    struct Row {
        bool onboardingShown, consentShown;
        std::vector<Sheet> expected;
    };
    const Row rows[] = {
        {false, false, {Sheet::Onboarding, Sheet::Consent}},
        {false, true, {Sheet::Onboarding}},
        {true, false, {Sheet::Consent}},
        {true, true, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "onboardingShown " << row.onboardingShown
                                        << ", consentShown " << row.consentShown);
        Prefs p;
        p.prefs.setOnboardingShown(row.onboardingShown);
        p.prefs.setTrainingDataConsentShown(row.consentShown);
        std::vector<Sheet> shown;
        std::vector<qint64> at;
        QElapsedTimer clock;
        FirstRunSequencer *self = nullptr;
        FirstRunSequencer seq(
            p.prefs,
            [&](Sheet s) {
                shown.push_back(s);
                at.push_back(clock.elapsed());
                clock.restart();
                // Each flag is still unwritten while its sheet is presented.
                EXPECT_FALSE(s == Sheet::Onboarding ? p.prefs.onboardingShown()
                                                    : p.prefs.trainingDataConsentShown());
                if (s == Sheet::Onboarding)
                    QTimer::singleShot(0, self, [&] { self->onboardingDismissed(); });
            },
            [] { return false; });
        self = &seq;
        clock.start();
        seq.splashFinished();
        ASSERT_TRUE(
            testkit::wait_until([&] { return shown.size() >= row.expected.size(); }, 20000));
        // Nothing more comes after a further wait longer than both delays.
        QTest::qWait(800);
        EXPECT_EQ(shown, row.expected);
        for (std::size_t i = 0; i < at.size(); ++i)
            EXPECT_GE(at[i], i == 0 ? FirstRunSequencer::kAfterSplashMs - 5
                                    : FirstRunSequencer::kAfterOnboardingMs - 5);
        // Whatever was due has been presented and recorded.
        EXPECT_TRUE(p.prefs.onboardingShown());
        EXPECT_TRUE(p.prefs.trainingDataConsentShown());
    }
}

// Quitting while the onboarding sheet is up counts it as shown: the next
// start brings only the consent sheet.
TEST(FirstRun, ASheetCountsAsShownWhenPresented) {
    guiApp();
    Prefs p;
    std::vector<Sheet> shown;
    {
        FirstRunSequencer seq(p.prefs, [&](Sheet s) { shown.push_back(s); }, {});
        seq.splashFinished();
        ASSERT_TRUE(testkit::wait_until([&] { return !shown.empty(); }, 20000));
    }  // the program ends with the sheet up
    FirstRunSequencer next(p.prefs, [&](Sheet s) { shown.push_back(s); }, {});
    next.splashFinished();
    ASSERT_TRUE(testkit::wait_until([&] { return shown.size() == 2; }, 20000));
    EXPECT_EQ(shown, (std::vector<Sheet>{Sheet::Onboarding, Sheet::Consent}));
}

TEST(Splash, RunsAtLeastTheMinimumThenFadesAndFinishesOnce) {
    guiApp();
    int finished = 0;
    SplashView splash([&] { ++finished; });
    EXPECT_EQ(splash.statusText(), QString::fromUtf8("Initializing\u2026"));
    QStringList texts;
    QElapsedTimer clock;
    clock.start();
    splash.start();
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            if (texts.isEmpty() || texts.back() != splash.statusText())
                texts << splash.statusText();
            return finished > 0;
        },
        20000));
    EXPECT_GE(clock.elapsed(), SplashView::kMinimumMs);
    EXPECT_EQ(texts, (QStringList{QString::fromUtf8("Loading components\u2026"),
                                  QString::fromUtf8("Preparing workspace\u2026"), "Ready"}));
    EXPECT_EQ(splash.progress(), 1.0);
    EXPECT_EQ(splash.opacity(), 0.0);
    splash.cancel();  // after the end: nothing more
    QTest::qWait(50);
    EXPECT_EQ(finished, 1);
}

TEST(Splash, CancelledPartWayStillEndsFadedAndFinishesOnce) {
    guiApp();
    int finished = 0;
    SplashView splash([&] { ++finished; });
    splash.start();
    ASSERT_TRUE(testkit::wait_until([&] { return splash.progress() >= 0.6; }, 20000));
    QElapsedTimer clock;
    clock.start();
    splash.cancel();
    ASSERT_TRUE(testkit::wait_until([&] { return finished > 0; }, 20000));
    EXPECT_LT(clock.elapsed(), 1000);  // no wait of the sequence was kept
    EXPECT_EQ(splash.opacity(), 0.0);
    EXPECT_EQ(splash.statusText(), "Ready");
    QTest::qWait(50);
    EXPECT_EQ(finished, 1);
}

TEST(Onboarding, StepsInOrderAndReturnClosesLikeGetStarted) {
    guiApp();
    QWidget window;
    window.resize(1200, 900);
    OnboardingView sheet(&window);
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    EXPECT_EQ(sheet.width(), OnboardingView::kWidth);
    QStringList titles;
    for (const OnboardingStep &s : OnboardingView::steps()) titles << s.title;
    EXPECT_EQ(titles, (QStringList{"Load Your Footage", "Adjust Settings", "Denoise"}));
    EXPECT_TRUE(OnboardingView::steps()[2].description.contains(QString::fromUtf8(" \u2014 ")));
    // Every description is on screen whole: a wrapped label is as tall as
    // its text at its width.
    for (QLabel *l : sheet.findChildren<QLabel *>())
        if (l->wordWrap()) {
            EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
        }
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(sheet.isVisible());
}

// Consent is never given by a key pressed through the sheets: Return answers
// nothing, only the Contribute button opts in.
TEST(Consent, AnswersAreStoredAndReturnAnswersNothing) {
    guiApp();
    QWidget window;
    {
        Prefs p;
        TrainingConsentView sheet(p.prefs, &window);
        sheet.open();
        EXPECT_EQ(sheet.width(), TrainingConsentView::kWidth);
        for (QLabel *l : sheet.findChildren<QLabel *>())
            if (l->wordWrap()) {
                EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
            }
        for (QPushButton *b : sheet.findChildren<QPushButton *>()) {
            EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
            EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
        }
        QTest::keyClick(&sheet, Qt::Key_Return);
        QTest::keyClick(&sheet, Qt::Key_Enter);
        EXPECT_TRUE(sheet.isVisible());
        EXPECT_FALSE(p.prefs.contains(Preferences::kTrainingDataConsent));
        QTest::mouseClick(sheet.contributeButton(), Qt::LeftButton);
        EXPECT_TRUE(p.prefs.trainingDataConsent());
        EXPECT_FALSE(sheet.isVisible());
    }
    {
        // "No Thanks" writes false even where the key was absent.
        Prefs p;
        TrainingConsentView sheet(p.prefs, &window);
        sheet.open();
        QTest::mouseClick(sheet.noThanksButton(), Qt::LeftButton);
        EXPECT_TRUE(p.prefs.contains(Preferences::kTrainingDataConsent));
        EXPECT_FALSE(p.prefs.trainingDataConsent());
        EXPECT_FALSE(sheet.isVisible());
    }
    {
        // Closed any other way, the answer stays as it was.
        Prefs p;
        TrainingConsentView sheet(p.prefs, &window);
        sheet.open();
        QTest::keyClick(&sheet, Qt::Key_Escape);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_FALSE(p.prefs.contains(Preferences::kTrainingDataConsent));
    }
}

}  // namespace
