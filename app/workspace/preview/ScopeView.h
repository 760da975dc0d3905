// Draws one scope measurement: the red, green and blue histograms with a luma
// curve, or a luma waveform with one band per occupied level of each column.
// It only draws; the measurement comes from the session's scope worker.
#pragma once

#include <QWidget>
#include <array>
#include <optional>
#include <vector>

#include "app/workspace/model/ScopeData.h"

class ScopeView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 120;

    explicit ScopeView(QWidget *parent = nullptr);

    void setData(const std::optional<ScopeData> &data);
    void setMode(ScopeMode mode);
    ScopeMode mode() const { return mode_; }
    const std::optional<ScopeData> &data() const { return data_; }

    // One filled band of the waveform: a level of a column and its opacity.
    struct Band {
        QRectF rect;
        double opacity;
    };
    // The waveform's bands on a canvas of `size` (the drawing, without the
    // painter); no bands for no data or no columns.
    std::vector<Band> waveformBands(const QSizeF &size) const;
    // The histogram outline of one channel (0 red, 1 green, 2 blue, 3 luma).
    QPolygonF histogramPath(int channel, const QSizeF &size) const;

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    void drawHistogram(QPainter &p, const QSizeF &size) const;
    void drawWaveform(QPainter &p, const QSizeF &size) const;

    std::optional<ScopeData> data_;
    // Per column, how many pixels sit at each level: counted once per
    // measurement rather than on every repaint.
    std::vector<std::array<std::uint32_t, 256>> counts_;
    ScopeMode mode_ = ScopeMode::histogram;
};
