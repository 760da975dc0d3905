// One job of a session's batch queue and where it stands.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>

#include "app/engine/RunProgress.h"
#include "core/denoise/denoise.h"

struct QueueItemStatus {
    enum class Kind { Pending, Processing, Done, Failed };

    Kind kind = Kind::Pending;
    RunProgress run;  // Processing
    QString message;  // Failed: why; Done: the frames the run replaced, else empty

    static QueueItemStatus pending() { return {}; }
    static QueueItemStatus processing(const RunProgress &run) {
        QueueItemStatus s;
        s.kind = Kind::Processing;
        s.run = run;
        return s;
    }
    static QueueItemStatus processing(double progress, int frame, int total, const QString &eta,
                                      double fps) {
        QueueItemStatus s;
        s.kind = Kind::Processing;
        s.run = RunProgress{progress, frame, total, eta, fps};
        return s;
    }
    static QueueItemStatus done(const QString &replaced = {}) {
        QueueItemStatus s;
        s.kind = Kind::Done;
        s.message = replaced;
        return s;
    }
    static QueueItemStatus failed(const QString &message) {
        QueueItemStatus s;
        s.kind = Kind::Failed;
        s.message = message;
        return s;
    }

    bool is(Kind k) const { return kind == k; }

    bool operator==(const QueueItemStatus &o) const {
        if (kind != o.kind) return false;
        if (kind == Kind::Processing) return run == o.run;
        if (kind == Kind::Failed || kind == Kind::Done) return message == o.message;
        return true;
    }
};

struct QueueItem {
    QUuid id = QUuid::createUuid();
    QUrl inputURL;
    QUrl outputURL;
    float strength = DENOISE_DEFAULT_STRENGTH;
    std::int32_t windowSize = DENOISE_DEFAULT_WINDOW;  // ignored with useML: the window is then 5
    float spatialStrength = 0.0f;
    bool useML = false;
    std::int32_t startFrame = 0;
    std::int32_t endFrame = -1;  // the core stops before it; -1: to the end
    OutputFormat outputFormat = OUTPUT_FORMAT_AUTO;
    // The user chose outputURL itself (the save panel asked before replacing
    // a file there); otherwise a taken name gets a numbered one.
    bool replaceExisting = false;
    QueueItemStatus status;

    // Identity and status only: a list view sees an item change when its
    // status does.
    bool operator==(const QueueItem &o) const { return id == o.id && status == o.status; }
    // Every field.
    bool sameAs(const QueueItem &o) const {
        return *this == o && inputURL == o.inputURL && outputURL == o.outputURL &&
               strength == o.strength && windowSize == o.windowSize &&
               spatialStrength == o.spatialStrength && useML == o.useML &&
               startFrame == o.startFrame && endFrame == o.endFrame &&
               outputFormat == o.outputFormat && replaceExisting == o.replaceExisting;
    }
};

Q_DECLARE_METATYPE(QueueItemStatus)
Q_DECLARE_METATYPE(QueueItem)
