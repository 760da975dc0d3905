// What a session's engine is doing on its single-file path. Only the payload
// fields of the current kind mean anything; equality compares the kind and
// those fields.
#pragma once

#include <QMetaType>
#include <QString>
#include <QUrl>

#include "app/engine/RunProgress.h"

struct EngineState {
    enum class Kind { Idle, Analyzing, Ready, Processing, Done, Failed, Cancelled };

    Kind kind = Kind::Idle;
    double progress = 0;  // Analyzing: 0..1
    RunProgress run;      // Processing
    QUrl outputURL;       // Done; Cancelled: the frames kept, if any
    QString message;      // Failed: why; Done: what the run replaced, else empty

    static EngineState idle() { return {}; }
    static EngineState analyzing(double progress) {
        EngineState s;
        s.kind = Kind::Analyzing;
        s.progress = progress;
        return s;
    }
    static EngineState ready() {
        EngineState s;
        s.kind = Kind::Ready;
        return s;
    }
    static EngineState processing(const RunProgress &run) {
        EngineState s;
        s.kind = Kind::Processing;
        s.run = run;
        return s;
    }
    static EngineState processing(double progress, int frame, int total, const QString &eta,
                                  double fps) {
        EngineState s;
        s.kind = Kind::Processing;
        s.run = RunProgress{progress, frame, total, eta, fps};
        return s;
    }
    static EngineState done(const QUrl &outputURL, const QString &notice = {}) {
        EngineState s;
        s.kind = Kind::Done;
        s.outputURL = outputURL;
        s.message = notice;
        return s;
    }
    static EngineState failed(const QString &message) {
        EngineState s;
        s.kind = Kind::Failed;
        s.message = message;
        return s;
    }
    // `kept`: where the frames done before the cancel were kept, and a
    // sentence that says so; both empty when nothing was kept.
    static EngineState cancelled(const QUrl &kept = {}, const QString &notice = {}) {
        EngineState s;
        s.kind = Kind::Cancelled;
        s.outputURL = kept;
        s.message = notice;
        return s;
    }

    bool is(Kind k) const { return kind == k; }

    bool operator==(const EngineState &o) const {
        if (kind != o.kind) return false;
        switch (kind) {
            case Kind::Analyzing:
                return progress == o.progress;
            case Kind::Processing:
                return run == o.run;
            case Kind::Done:
            case Kind::Cancelled:
                return outputURL == o.outputURL && message == o.message;
            case Kind::Failed:
                return message == o.message;
            default:
                return true;
        }
    }
};

Q_DECLARE_METATYPE(EngineState)
