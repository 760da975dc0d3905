/*
 * A sheet goes from a single-shot timer to due(), which either presents it or parks it in waiting_
 * until release() sends it through due() again. There is one waiting slot, so a later sheet
 * replaces an earlier one.
 */
#include "app/shell/FirstRunSequencer.h"

#include <QTimer>

#include "app/engine/Preferences.h"

FirstRunSequencer::FirstRunSequencer(Preferences &prefs, std::function<void(Sheet)> present,
                                     std::function<bool()> held, QObject *parent)
    : QObject(parent), prefs_(prefs), present_(std::move(present)), held_(std::move(held)) {}

void FirstRunSequencer::splashFinished() {
    if (!prefs_.onboardingShown())
        schedule(Sheet::Onboarding, kAfterSplashMs);
    else if (!prefs_.trainingDataConsentShown())
        schedule(Sheet::Consent, kAfterSplashMs);
}

void FirstRunSequencer::onboardingDismissed() {
    if (!prefs_.trainingDataConsentShown()) schedule(Sheet::Consent, kAfterOnboardingMs);
}

void FirstRunSequencer::schedule(Sheet sheet, int delayMs) {
    // Having this as context drops the timer's call if the sequencer is destroyed first.
    QTimer::singleShot(delayMs, this, [this, sheet] { due(sheet); });
}

void FirstRunSequencer::due(Sheet sheet) {
    // An empty held_ counts as a free window.
    if (held_ && held_()) {
        waiting_ = sheet;
        return;
    }
    presentNow(sheet);
}

void FirstRunSequencer::release() {
    if (!waiting_) return;
    const Sheet sheet = *waiting_;
    // Emptied before due(), which may fill it again if the window is still held.
    waiting_.reset();
    due(sheet);
}

void FirstRunSequencer::presentNow(Sheet sheet) {
    // Shown first, then recorded: a process that ends while the sheet is up
    // still counts it as shown.
    present_(sheet);
    if (sheet == Sheet::Onboarding)
        prefs_.setOnboardingShown(true);
    else
        prefs_.setTrainingDataConsentShown(true);
}
