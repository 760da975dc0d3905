// When the first-run sheets come up. At the end of the splash: the
// onboarding sheet half a second later if it was never shown, else the
// consent sheet if that was never shown; when the onboarding sheet closes,
// the consent sheet 0.3 s later if it was never shown. A flag is read when
// the decision is made and written when its sheet is presented. While
// another alert holds the window (the recovery offer), a sheet that falls
// due waits and comes up once that alert is answered.
#pragma once

#include <QObject>
#include <functional>
#include <optional>

class Preferences;

class FirstRunSequencer : public QObject {
    Q_OBJECT
  public:
    enum class Sheet { Onboarding, Consent };

    static constexpr int kAfterSplashMs = 500;
    static constexpr int kAfterOnboardingMs = 300;

    // `present` shows a sheet; `held` tells whether another alert holds the
    // window now (release() is called when it lets go).
    FirstRunSequencer(Preferences &prefs, std::function<void(Sheet)> present,
                      std::function<bool()> held, QObject *parent = nullptr);

    void splashFinished();
    void onboardingDismissed();
    // The alert that held the window was answered.
    void release();

    std::optional<Sheet> waiting() const { return waiting_; }

  private:
    void schedule(Sheet sheet, int delayMs);
    void due(Sheet sheet);
    void presentNow(Sheet sheet);

    Preferences &prefs_;
    std::function<void(Sheet)> present_;
    std::function<bool()> held_;
    std::optional<Sheet> waiting_;
};
