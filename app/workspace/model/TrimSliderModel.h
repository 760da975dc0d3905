// The multi-range trim slider without its drawing: geometry, hit-testing,
// edge and body drags, overlap resolution after a drop, adding, removing and
// clearing ranges, the frame fields and the summary. The ranges belong to the
// host and are read and written through a binding; the slider keeps only its
// selection and the current drag.
#pragma once

#include <QPointF>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

#include "app/workspace/model/FrameRange.h"

class TrimSliderModel {
  public:
    struct Binding {
        std::function<FrameRanges()> get;
        std::function<void(const FrameRanges &)> set;
    };
    struct DragEdge {
        enum class Kind { left, right, body };
        Kind kind;
        QUuid id;
        qint64 initial;  // start (left, body) or end (right) when grabbed
    };
    struct Bar {
        QUuid id;
        double centerX = 0;
        double width = 0;       // at least 4 points
        double rangeWidth = 0;  // unwidened, for the handles
        bool selected = false;
        std::optional<QString> label;  // "120–480" when wider than 60 points
    };

    TrimSliderModel(Binding ranges, qint64 totalFrames, qint64 minRangeFrames,
                    std::function<void(qint64)> onScrub = {});

    void setTotalFrames(qint64 t) { total_ = t; }
    qint64 totalFrames() const { return total_; }
    qint64 minRangeFrames() const { return minFrames_; }
    std::optional<QUuid> selectedId() const { return selected_; }
    const std::optional<DragEdge> &dragEdge() const { return drag_; }
    // The selected range when it is still in the list.
    std::optional<FrameRange> selectedRange() const;

    // Geometry; a track of zero width or a clip without frames maps to 0.
    double xOf(qint64 frame, double width) const;
    qint64 frameAt(double x, double width) const;
    static qint64 tickStep(double width, qint64 totalFrames);
    std::vector<qint64> tickFrames(double width) const;
    std::vector<Bar> bars(double width) const;

    // Gestures.
    void selectRange(double x, double width);
    FrameRanges hitTestOrder() const;
    void dragChanged(QPointF startLocation, QPointF location, QPointF translation, double width);
    void dragEnded();
    void moveLeftEdge(const QUuid &id, qint64 frame);
    void moveRightEdge(const QUuid &id, qint64 frame);
    void resolveOverlaps(const QUuid &id);

    // Toolbar and frame fields.
    QString summary() const;
    void addRange();
    void removeSelectedRange(const QUuid &id);
    void clearRanges();
    void setSelectedStart(qint64 value);
    void setSelectedEnd(qint64 value);
    // Typed text in the user's locale; text that is no integer changes nothing.
    bool commitStartText(const QString &text);
    bool commitEndText(const QString &text);

  private:
    FrameRanges ranges() const { return binding_.get(); }
    void scrub(qint64 f) const {
        if (onScrub_) onScrub_(f);
    }
    static qsizetype indexOf(const FrameRanges &rs, const QUuid &id);

    Binding binding_;
    qint64 total_;
    qint64 minFrames_;
    std::function<void(qint64)> onScrub_;
    std::optional<QUuid> selected_;
    std::optional<DragEdge> drag_;
};
