// Training settings held in memory, changeable by the test from any thread.
#pragma once

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

#include "app/shell/training/TrainingSettings.h"

namespace testkit {

// Consent starts on and the endpoint starts unset. The flag and the counter are atomics, while the
// endpoint, an optional string that cannot be one, is copied in and out under the mutex.
class FakeTrainingSettings : public TrainingSettings {
  public:
    std::atomic<bool> consentOn{true};
    std::atomic<qint64> contributed{0};

    bool consent() const override { return consentOn; }
    std::optional<QString> endpoint() const override {
        QMutexLocker lock(&mutex_);
        return endpoint_;
    }
    void setEndpoint(std::optional<QString> e) {
        QMutexLocker lock(&mutex_);
        endpoint_ = std::move(e);
    }
    QString deviceID() override { return "11111111-2222-3333-4444-555555555555"; }
    QString appVersion() const override { return "0.1.0"; }
    // An atomic addition, so concurrent calls lose no counts: 5 and then 7 leave 12.
    void addContributed(qint64 n) override { contributed += n; }

  private:
    // Mutable because the const endpoint() must lock it too.
    mutable QMutex mutex_;
    std::optional<QString> endpoint_;
};

}  // namespace testkit
