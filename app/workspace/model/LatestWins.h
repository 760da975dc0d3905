// Background work of which only the newest request matters (scope
// measurement, LUT preview): each request runs on a worker thread, and its
// result is delivered on the owner's thread only if no newer request (or
// drop) came meanwhile. The destructor waits for running work.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>

class LatestWins : public QObject {
    Q_OBJECT
  public:
    explicit LatestWins(QObject *parent = nullptr) : QObject(parent) { pool_.setMaxThreadCount(1); }
    ~LatestWins() override;

    template <class R>
    void run(std::function<R()> work, std::function<void(R)> deliver) {
        const quint64 ticket = ++generation_;
        ++pending_;
        pool_.start([this, ticket, work = std::move(work), deliver = std::move(deliver)]() mutable {
            // Superseded before it started: skip the work altogether.
            if (ticket != generation_.load()) {
                QMetaObject::invokeMethod(
                    this, [this] { settle(); }, Qt::QueuedConnection);
                return;
            }
            auto result = std::make_shared<R>(work());
            QMetaObject::invokeMethod(
                this,
                [this, ticket, result, deliver = std::move(deliver)] {
                    if (ticket == generation_.load()) deliver(std::move(*result));
                    settle();
                },
                Qt::QueuedConnection);
        });
    }
    // Forgets whatever is running or waiting.
    void drop() { ++generation_; }
    bool busy() const { return pending_ > 0; }

  signals:
    void idle();

  private:
    void settle();
    QThreadPool pool_;
    std::atomic<quint64> generation_{0};
    int pending_ = 0;  // owner's thread only
};
