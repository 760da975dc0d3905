/*
 * Answers questions about consent, endpoint and device ID from cached copies, so worker threads
 * need not read the preferences object. refresh() keeps the first two current from the
 * preferences' change signal. The device ID is fetched on first use and then kept.
 */
#include "app/shell/training/PreferencesTrainingSettings.h"

#include <QMutexLocker>
#include <QThread>

#include "app/engine/Preferences.h"

PreferencesTrainingSettings::PreferencesTrainingSettings(Preferences &prefs, QString appVersion,
                                                         bool directWrites, QObject *parent)
    : QObject(parent),
      prefs_(prefs),
      appVersion_(appVersion.isEmpty() ? QStringLiteral("unknown") : std::move(appVersion)),
      direct_(directWrites),
      consent_(prefs.trainingDataConsent()),
      endpoint_(prefs.trainingDataEndpoint()) {
    // Asked for only when one is stored, because trainingDeviceID() makes one otherwise.
    if (prefs.contains(QLatin1String(Preferences::kTrainingDeviceID)))
        deviceId_ = prefs.trainingDeviceID();
    connect(&prefs_, &Preferences::changed, this, &PreferencesTrainingSettings::refresh);
}

void PreferencesTrainingSettings::refresh(const QString &key) {
    if (key == QLatin1String(Preferences::kTrainingDataConsent)) {
        const bool on = prefs_.trainingDataConsent();
        // exchange() hands back the old value, so the signal goes out on a change from on to off
        // and not when off is set again.
        if (consent_.exchange(on) && !on) emit consentWithdrawn();
    } else if (key == QLatin1String(Preferences::kTrainingDataEndpoint)) {
        QMutexLocker lock(&mutex_);
        endpoint_ = prefs_.trainingDataEndpoint();
    }
}

std::optional<QString> PreferencesTrainingSettings::endpoint() const {
    QMutexLocker lock(&mutex_);
    return endpoint_;
}

QString PreferencesTrainingSettings::deviceID() {
    {
        QMutexLocker lock(&mutex_);
        if (!deviceId_.isEmpty()) return deviceId_;
        if (direct_) return deviceId_ = prefs_.trainingDeviceID();
    }
    // Made and stored by the preferences on their own thread; no lock is
    // held meanwhile, since storing it signals a change back here.
    QString id;
    if (QThread::currentThread() == prefs_.thread())
        id = prefs_.trainingDeviceID();
    else
        QMetaObject::invokeMethod(
            &prefs_, [p = &prefs_] { return p->trainingDeviceID(); }, Qt::BlockingQueuedConnection,
            &id);
    QMutexLocker lock(&mutex_);
    // Two threads can both get here on first use; the first stores its ID and both return that
    // one.
    if (deviceId_.isEmpty()) deviceId_ = id;
    return deviceId_;
}

void PreferencesTrainingSettings::addContributed(qint64 count) {
    // Reading and writing the count are two steps. The mutex, or running on the preferences'
    // single thread, keeps two additions from overwriting each other.
    auto add = [p = &prefs_, count] {
        p->setTrainingPatchesContributed(p->trainingPatchesContributed() + count);
    };
    if (direct_) {
        QMutexLocker lock(&mutex_);
        add();
    } else {
        QMetaObject::invokeMethod(&prefs_, add, Qt::QueuedConnection);
    }
}
