// Sends the training store's pending batch files to the collection service,
// one at a time, 1.0 s apart, three requests each:
//   1. POST <base>/upload-request, JSON {batch_size, filename, device_id,
//      app_version}; the answer names a presigned upload address and a batch id;
//   2. PUT of the batch file's bytes to that address;
//   3. POST <base>/upload-complete, JSON {batch_id, device_id}.
// A batch counts as uploaded only when request 2 and request 3 were answered
// with a 2xx status; otherwise it stays pending for the next chain. Only https
// addresses are used (plain http only to the loopback host). A chain stops at
// its next step once consent is withdrawn. The presigned address carries its
// signature, so no error text of request 2 is ever printed.
//
// The chain runs on its own thread ("com.calmgrain.training-upload");
// uploadPending may be called from any thread.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

class TrainingDataManager;
class TrainingSettings;
class UploadChain;

class TrainingDataUploader : public QObject {
    Q_OBJECT

  public:
    struct Options {
        QString defaultEndpoint;  // base address, path "/v1/training"
        int requestTimeoutMs = 60000;
        int pauseMs = 1000;  // between two batches of a chain
    };

    TrainingDataUploader(TrainingDataManager &store, TrainingSettings &settings, Options options,
                         QObject *parent = nullptr);
    ~TrainingDataUploader() override;

    // Starts a chain over the store's pending batches unless one runs.
    void uploadPending();
    bool isUploading() const { return uploading_; }

  signals:
    // On the thread that owns the uploader.
    void batchFinished(const QString &fileName, bool uploaded);
    void chainFinished();

  private:
    friend class UploadChain;
    QThread thread_;
    UploadChain *chain_;  // lives on thread_
    std::atomic<bool> uploading_{false};
};
