/*
 * Runs an upload as a chain of callbacks on one thread, with no step waiting for another.
 * uploadPending posts a start to the chain object, which takes the store's list of pending files
 * and walks it by index. Each file is read into memory and goes through the three requests, every
 * reply handler calling the next step. Success or failure comes back to one continuation, which
 * reports the batch and sets a timer for the next index. Results reach the uploader's own thread
 * as queued signals, and a failed batch does not end the chain.
 */
#include "app/shell/training/TrainingDataUploader.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <vector>

#include "app/shell/ServiceAddress.h"
#include "app/shell/training/TrainingDataManager.h"
#include "app/shell/training/TrainingSettings.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/log_sink.h"

using Json = nlohmann::ordered_json;

namespace {

// Both tests are needed: a connection that breaks after the headers leaves a valid status such as
// 200 together with a network error, and a status outside 200 to 299 is no success even without an
// error.
bool isHttpSuccess(QNetworkReply *reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return reply->error() == QNetworkReply::NoError && status.isValid() && status.toInt() >= 200 &&
           status.toInt() <= 299;
}

// An HTTP answer arrived (whatever its status); false for a transport error.
bool hasHttpAnswer(QNetworkReply *reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

QByteArray compact(const Json &j) {
    return QByteArray::fromStdString(j.dump());
}

// The uploader's course (info) and what went wrong with it (warn).
void say(const QString &text) {
    CG_LOG_INFO("TrainingDataUploader: %s", text.toUtf8().constData());
}
void warn(const QString &text) {
    CG_LOG_WARNING("TrainingDataUploader: %s", text.toUtf8().constData());
}

}  // namespace

// The chain's state and steps; every member runs on the upload thread.
class UploadChain : public QObject {
  public:
    UploadChain(TrainingDataUploader &owner, TrainingDataManager &store, TrainingSettings &settings,
                TrainingDataUploader::Options options)
        : owner_(owner), store_(store), settings_(settings), options_(std::move(options)) {}

    void start() {
        // Starts are delivered one after another on the upload thread, so this plain flag is
        // enough to keep a second chain out. The list taken below is a snapshot: a batch written
        // later is not part of this chain.
        if (uploading_) return;
        QStringList list = store_.pendingBatches();
        if (list.isEmpty()) return;
        uploading_ = true;
        owner_.uploading_ = true;
        say(QString::number(list.size()) + " pending batches to upload");
        uploadBatch(std::move(list), 0);
    }

  private:
    struct Batch {
        QString name;
        QByteArray bytes;
    };

    QNetworkAccessManager &network() {
        // Made on first use, which happens on the upload thread, because a network manager must be
        // used on the thread it belongs to. As a child of the chain it is deleted with it.
        if (!network_) network_ = new QNetworkAccessManager(this);
        return *network_;
    }

    // Asked again for each service request, not kept for the whole chain.
    QString endpoint() const { return settings_.endpoint().value_or(options_.defaultEndpoint); }

    // Consent withdrawn ends the chain where it stands.
    bool stoppedForConsent() {
        if (settings_.consent()) return false;
        say("consent withdrawn, upload stopped");
        endChain();
        return true;
    }

    void endChain() {
        // Both flags are cleared before the signal is queued, so a slot that answers chainFinished
        // with uploadPending can start a new chain. The owner's flag is the atomic copy that
        // isUploading reads from other threads.
        uploading_ = false;
        owner_.uploading_ = false;
        QMetaObject::invokeMethod(
            &owner_, [o = &owner_] { emit o->chainFinished(); }, Qt::QueuedConnection);
    }

    // One step of the chain. With two files the indexes run 0, 1, 2, and 2 ends the chain; as the
    // pause follows the last file too, the end comes one pause after its result.
    void uploadBatch(QStringList list, qsizetype index) {
        if (index >= list.size()) {
            endChain();
            return;
        }
        if (stoppedForConsent()) return;
        // Shared, because the reply handlers run long after this function has returned and still
        // need the name and the bytes.
        auto batch = std::make_shared<Batch>();
        // The list holds paths, while the store's manifest and the service know a batch by its
        // bare file name.
        batch->name = QFileInfo(list[index]).fileName();
        // Each path that does not stop for consent must call this exactly once: without the call
        // the chain would hang with its flags set, and a second call would run two chains side by
        // side.
        auto next = [this, list, index](const QString &name, bool ok) {
            finishBatch(name, ok);
            QTimer::singleShot(options_.pauseMs, this,
                               [this, list, index] { uploadBatch(list, index + 1); });
        };
        // Only a batch file this program wrote: never what a link in the
        // folder points to (any file of the user's), nor a pipe or device.
        std::vector<std::uint8_t> bytes;
        if (!read_whole_file(QFile::encodeName(list[index]).toStdString(), &bytes,
                             TrainingDataManager::kMaxStorageBytes, /*follow_links=*/false)) {
            // An unreadable file counts as a failed batch, and the chain goes on with the next
            // one.
            next(batch->name, false);
            return;
        }
        batch->bytes = QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                  static_cast<qsizetype>(bytes.size()));
        requestPresignedUrl(
            *batch, [this, batch, next](std::optional<QUrl> putUrl, QString batchId) {
                if (!putUrl) {
                    next(batch->name, false);
                    return;
                }
                // Stopping here skips the continuation on purpose: the batch gets no batchFinished
                // and stays pending, and endChain alone reports the end.
                if (stoppedForConsent()) return;
                putBatch(batch->bytes, *putUrl, [this, batch, next, batchId](bool ok) {
                    if (!ok) {
                        next(batch->name, false);
                        return;
                    }
                    // The bytes have been sent by now, but without request 3 the batch is not
                    // marked and stays pending.
                    if (stoppedForConsent()) return;
                    completeUpload(batchId, [batch, next](bool ok) { next(batch->name, ok); });
                });
            });
    }

    void finishBatch(const QString &name, bool ok) {
        if (ok) {
            store_.markUploaded(name);
            say("uploaded " + name);
        } else {
            warn("upload failed for " + name + ", will retry later");
        }
        // The owner is the context object, so the signal is emitted on its thread, and a call
        // still queued when the owner is destroyed is dropped.
        QMetaObject::invokeMethod(
            &owner_, [o = &owner_, name, ok] { emit o->batchFinished(name, ok); },
            Qt::QueuedConnection);
    }

    QNetworkReply *post(const QUrl &url, const QByteArray &contentType, const QByteArray &body,
                        const char *method) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        // This limits the time without any bytes moving, not the whole transfer, so a slow but
        // steady upload may take longer. A timeout still ends in finished, which keeps the chain
        // going.
        request.setTransferTimeout(options_.requestTimeoutMs);
        return network().sendCustomRequest(request, method, body);
    }

    // Request 1. Gives the upload address and batch id, or nothing.
    void requestPresignedUrl(const Batch &batch,
                             std::function<void(std::optional<QUrl>, QString)> done) {
        // StrictMode turns a malformed address into an invalid URL, where the default mode would
        // try to repair it.
        const QUrl url(endpoint() + "/upload-request", QUrl::StrictMode);
        if (!isAllowedServiceUrl(url)) {
            warn("presigned URL request failed: the upload endpoint is not an https address");
            done(std::nullopt, {});
            return;
        }
        Json body = Json::object();
        body["batch_size"] = batch.bytes.size();
        body["filename"] = batch.name.toStdString();
        body["device_id"] = settings_.deviceID().toStdString();
        body["app_version"] = settings_.appVersion().toStdString();
        QNetworkReply *reply = post(url, "application/json", compact(body), "POST");
        connect(reply, &QNetworkReply::finished, this, [reply, done] {
            // Deletion waits for the event loop, so the reply can still be read in the rest of
            // this handler.
            reply->deleteLater();
            // The status is not looked at: the answer's body decides.
            if (!hasHttpAnswer(reply)) {
                warn("presigned URL request failed: " + reply->errorString());
                done(std::nullopt, {});
                return;
            }
            const QByteArray bytes = reply->readAll();
            // The last argument turns exceptions off: text that is not JSON gives a discarded
            // value, which fails is_object below and ends as an unusable answer.
            Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
            std::optional<QUrl> putUrl;
            QString batchId;
            // Both fields must be strings before either is used; an address without a batch id is
            // refused, since request 3 could not name the batch.
            if (j.is_object() && j.contains("presigned_url") && j["presigned_url"].is_string() &&
                j.contains("batch_id") && j["batch_id"].is_string()) {
                QUrl u(QString::fromStdString(j["presigned_url"].get<std::string>()),
                       QUrl::StrictMode);
                if (isAllowedServiceUrl(u)) putUrl = u;
                batchId = QString::fromStdString(j["batch_id"].get<std::string>());
            }
            if (!putUrl) {
                warn(
                    "presigned URL request failed: the server's answer is not a usable upload "
                    "address");
                done(std::nullopt, {});
                return;
            }
            done(putUrl, batchId);
        });
    }

    // Request 2. Its error text would show the presigned address, so only
    // success or failure leaves here.
    void putBatch(const QByteArray &bytes, const QUrl &url, std::function<void(bool)> done) {
        QNetworkReply *reply = post(url, "application/octet-stream", bytes, "PUT");
        connect(reply, &QNetworkReply::finished, this, [reply, done] {
            reply->deleteLater();
            done(isHttpSuccess(reply));
        });
    }

    // Request 3: the service registers the batch; anything but 2xx leaves it
    // pending, since a batch the service never registered is not uploaded.
    void completeUpload(const QString &batchId, std::function<void(bool)> done) {
        const QUrl url(endpoint() + "/upload-complete", QUrl::StrictMode);
        if (!isAllowedServiceUrl(url)) {
            done(false);
            return;
        }
        Json body = Json::object();
        body["batch_id"] = batchId.toStdString();
        body["device_id"] = settings_.deviceID().toStdString();
        QNetworkReply *reply = post(url, "application/json", compact(body), "POST");
        connect(reply, &QNetworkReply::finished, this, [reply, done] {
            reply->deleteLater();
            done(isHttpSuccess(reply));
        });
    }

    TrainingDataUploader &owner_;
    TrainingDataManager &store_;
    TrainingSettings &settings_;
    TrainingDataUploader::Options options_;
    QNetworkAccessManager *network_ = nullptr;
    bool uploading_ = false;
};

TrainingDataUploader::TrainingDataUploader(TrainingDataManager &store, TrainingSettings &settings,
                                           Options options, QObject *parent)
    : QObject(parent), chain_(new UploadChain(*this, store, settings, std::move(options))) {
    thread_.setObjectName("com.calmgrain.training-upload");
    chain_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, chain_, &QObject::deleteLater);
    thread_.start(QThread::LowPriority);
}

TrainingDataUploader::~TrainingDataUploader() {
    // quit takes effect once the running handler returns, and requests under way are not waited
    // for. wait must follow, since the chain holds a reference to this object and a QThread must
    // not be destroyed while it runs.
    thread_.quit();
    thread_.wait();
}

void TrainingDataUploader::uploadPending() {
    QMetaObject::invokeMethod(
        chain_, [c = chain_] { c->start(); }, Qt::QueuedConnection);
}
