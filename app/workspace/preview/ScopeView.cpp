/*
 * Draws a scope measurement over a dark rounded panel, as histograms or as a waveform. setData()
 * counts the levels of each waveform column once, and repaints read those counts, so counts_ has
 * to change together with data_. The geometry comes from histogramPath() and waveformBands(),
 * which need no painter; the draw methods add colours and guide lines.
 */
#include "app/workspace/preview/ScopeView.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/ui/Theme.h"

namespace {
const QColor kBlue(0x0a, 0x84, 0xff);
}

ScopeView::ScopeView(QWidget *parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    // setMode() returns early for the mode already set, so the name for the initial mode has to be
    // set here.
    setAccessibleName(ScopeModes::rawValue(mode_) + tr(" scope"));
}

void ScopeView::setData(const std::optional<ScopeData> &data) {
    if (data == data_) return;
    data_ = data;
    counts_.clear();
    if (data_) {
        counts_.resize(data_->waveformColumns.size());
        for (std::size_t k = 0; k < counts_.size(); ++k) {
            auto &c = counts_[k];
            c.fill(0);
            // A level is one byte, so it cannot index past the 256 counters.
            for (std::uint8_t v : data_->waveformColumns[k]) ++c[v];
        }
    }
    update();
}

void ScopeView::setMode(ScopeMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    setAccessibleName(ScopeModes::rawValue(mode_) + tr(" scope"));
    update();
}

void ScopeView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QSizeF size = rect().size();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    p.setClipPath(clip);
    // The panel is filled before the data check, so a view without data still shows its
    // background.
    p.fillRect(rect(), QColor(0, 0, 0, int(0.7 * 255)));
    if (!data_ || size.width() <= 0 || size.height() <= 0) return;
    if (mode_ == ScopeMode::waveform)
        drawWaveform(p, size);
    else
        drawHistogram(p, size);
}

QPolygonF ScopeView::histogramPath(int channel, const QSizeF &size) const {
    QPolygonF poly;
    if (!data_) return poly;
    const ScopeData::Histogram *h[] = {&data_->rHist, &data_->gHist, &data_->bHist,
                                       &data_->lumaHist};
    // Channels outside 0 to 3 go to the nearest one: 7 gives luma, -1 gives red.
    const auto &v = *h[std::clamp(channel, 0, 3)];
    const double W = size.width(), H = size.height(), b = W / 256.0;
    // A value of 1 reaches 90% of the height. On 256x120 a value of 0.5 at level 64 lands at (64,
    // 66).
    for (int i = 0; i < 256; ++i) poly << QPointF(i * b, H - double(v[i]) * 0.9 * H);
    return poly;
}

void ScopeView::drawHistogram(QPainter &p, const QSizeF &size) const {
    const double W = size.width(), H = size.height();
    const QColor colours[] = {ui::theme::red(), ui::theme::green(), kBlue};
    p.setPen(Qt::NoPen);
    for (int c = 0; c < 3; ++c) {
        QPolygonF poly = histogramPath(c, size);
        // The outline is an open curve whose last point lies one step short of W; the two bottom
        // corners close it into an area that can be filled.
        poly.prepend(QPointF(0, H));
        poly << QPointF(W, H);
        p.setBrush(ui::theme::withOpacity(colours[c], 0.3));
        p.drawPolygon(poly, Qt::WindingFill);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, int(0.7 * 255)), 1));
    p.drawPolyline(histogramPath(3, size));
}

std::vector<ScopeView::Band> ScopeView::waveformBands(const QSizeF &size) const {
    std::vector<Band> bands;
    const std::size_t n = counts_.size();
    if (n == 0) return bands;
    const double W = size.width(), H = size.height();
    const double cw = W / double(n), pad = 0.025 * H;
    for (std::size_t k = 0; k < n; ++k) {
        const auto &c = counts_[k];
        // Brightness is relative to the column's own peak, so columns with few pixels are as
        // readable as full ones.
        const std::uint32_t m = std::max<std::uint32_t>(*std::max_element(c.begin(), c.end()), 1);
        for (int v = 0; v < 256; ++v) {
            if (c[v] == 0) continue;
            // A third of the peak already gives full intensity: with a peak of 30, a count of 5
            // gives 0.5 and an opacity of 0.3, and counts from 10 up give 0.6.
            const float intensity = std::min(float(c[v]) / float(m) * 3.0f, 1.0f);
            // The levels span 95% of the height with 2.5% free at each end. At height 120, level 0
            // has its top edge at 116.5 and level 255 at 2.5; the half pixel centres the band on
            // its level.
            const double y = H - (v / 255.0) * H * 0.95 - pad - 0.5;
            bands.push_back({QRectF(cw * (double(k) + 0.1), y, cw * 0.8, 1), intensity * 0.6});
        }
    }
    return bands;
}

void ScopeView::drawWaveform(QPainter &p, const QSizeF &size) const {
    if (counts_.empty()) return;
    const double W = size.width(), H = size.height();
    const QColor green = ui::theme::green();
    for (const Band &b : waveformBands(size))
        p.fillRect(b.rect, ui::theme::withOpacity(green, b.opacity));
    p.setPen(QPen(QColor(255, 255, 255, int(0.15 * 255)), 0.5));
    const double pad = 0.025 * H;
    for (double level : {0.1, 0.9}) {
        // The same mapping as for the bands without the half pixel, so a guide runs through the
        // middle of a band at its level. At height 120 the guides lie at 105.6 and 14.4.
        const double y = H - level * 0.95 * H - pad;
        p.drawLine(QPointF(0, y), QPointF(W, y));
    }
}
