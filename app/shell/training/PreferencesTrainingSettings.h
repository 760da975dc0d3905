// The training settings over the user's preferences. Consent and the
// endpoint are kept here, refreshed whenever the preferences change them, so
// the store's and the uploader's threads read them without touching the
// preferences object; writes go back to the preferences on their own thread.
// In a headless run (direct writes) the main thread is busy in the core and
// never runs queued work, so writes are made at once from the calling thread,
// one at a time; nothing else uses the preferences then.
#pragma once

#include <QMutex>
#include <QObject>

#include <atomic>

#include "app/shell/training/TrainingSettings.h"

class Preferences;

class PreferencesTrainingSettings : public QObject, public TrainingSettings {
    Q_OBJECT

  public:
    // Made on the preferences' thread.
    PreferencesTrainingSettings(Preferences &prefs, QString appVersion, bool directWrites = false,
                                QObject *parent = nullptr);

    bool consent() const override { return consent_; }
    std::optional<QString> endpoint() const override;
    QString deviceID() override;
    QString appVersion() const override { return appVersion_; }
    void addContributed(qint64 count) override;

  signals:
    // Consent went from on to off, whoever switched it.
    void consentWithdrawn();

  private:
    void refresh(const QString &key);

    Preferences &prefs_;
    const QString appVersion_;
    const bool direct_;
    std::atomic<bool> consent_;
    mutable QMutex mutex_;  // endpoint_, deviceId_ and direct writes
    std::optional<QString> endpoint_;
    QString deviceId_;
};
