/*
 * Scores a denoiser's output against the clean and noisy frames of one clip. Apart from the flow
 * check, the figures come from two errors per sample, noisy less clean and output less clean,
 * which are summed in squares and compared, so a gain is measured against the clip's own noise.
 * Brightness bands are set from clean levels alone, so noise cannot move a sample from one band to
 * another. Output with a different number of frames than the clip yields NaN or default figures.
 * The flow check takes no output: it runs the motion search on the noisy frames and compares it
 * with the true vectors.
 */
#include "bench/quality/clip_view.h"

#include <algorithm>
#include <cmath>

#include "core/denoise/motion.h"
#include "core/denoise/run_params.h"
#include "core/denoise/temporal_filter.h"
#include "tests/fixtures/synthetic_scene.h"

namespace quality {

// The input PSNR is filled in even when the output has the wrong number of frames; psnr_out and
// edge_ratio then stay NaN.
Figures measure(const ClipView &clip, const Frames &out) {
    Figures f;
    const Frames &clean = *clip.clean, &noisy = *clip.noisy;
    double edge_out = 0, edge_in = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        f.psnr_in += testkit::psnr16(noisy[i], clean[i]) / clean.size();
        const std::vector<std::uint8_t> *edge = clip.edges ? clip.edges(int(i)) : nullptr;
        if (edge && i < out.size()) {
            // Pooled over the clip: frames with few edge samples weigh little.
            std::size_t n = 0;
            for (std::uint8_t m : *edge) n += m;
            // Multiplying the masked mean by the mask's count turns it back into a sum. Ten
            // samples at 100 and a thousand at 50 pool to 51000 / 1010, about 50.5, not 75. Both
            // sums carry the same weights, so the total count cancels in the ratio.
            edge_out += testkit::mse16(out[i], clean[i], edge) * n;
            edge_in += testkit::mse16(noisy[i], clean[i], edge) * n;
        }
    }
    if (out.size() != clean.size()) return f;
    // Starts as NaN, which would swallow everything added to it.
    f.psnr_out = 0;
    for (std::size_t i = 0; i < clean.size(); ++i)
        f.psnr_out += testkit::psnr16(out[i], clean[i]) / clean.size();
    if (edge_in > 0) f.edge_ratio = edge_out / edge_in;
    return f;
}

namespace {

// The RGGB cell: even rows alternate red (0) and green (1), odd rows green (1) and blue (2). Both
// greens share one index.
int channel_of(int x, int y) {
    return (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
}

// The upper limits of the deciles of the given clean samples' levels.
std::vector<std::uint16_t> decile_limits(std::vector<std::uint16_t> levels) {
    std::vector<std::uint16_t> limits(kBands, 65535);
    if (levels.empty()) return limits;
    std::sort(levels.begin(), levels.end());
    // With 100 sorted levels the limits are the entries at 10, 20, up to 90. The last band's limit
    // stays at 65535.
    for (int b = 0; b + 1 < kBands; ++b) limits[b] = levels[levels.size() * (b + 1) / kBands];
    return limits;
}

// A level equal to a limit belongs to the band above it. Where many samples share one level,
// limits repeat and the bands between them stay empty: with limits 100, 100, 200, a level of 100
// lands in band 2 and band 1 gets nothing.
int band_of(const std::vector<std::uint16_t> &limits, std::uint16_t v) {
    const int b =
        static_cast<int>(std::upper_bound(limits.begin(), limits.end() - 1, v) - limits.begin());
    return std::min(b, kBands - 1);
}

// Every 7th clean sample's level (of one channel, or of all when c < 0).
std::vector<std::uint16_t> level_sample(const ClipView &clip, int c) {
    // The starting column moves by 3 per row (0, 3, 6, 2, 5, ...), which spreads the samples over
    // the columns. The odd step of 7 alternates between even and odd columns, so both colours of a
    // row are reached.
    std::vector<std::uint16_t> v;
    for (const auto &f : *clip.clean)
        for (int y = 0; y < clip.h; ++y)
            for (int x = (y * 3) % 7; x < clip.w; x += 7)
                if (c < 0 || channel_of(x, y) == c) v.push_back(f[std::size_t(y) * clip.w + x]);
    return v;
}

}  // namespace

NoiseBands noise_truth(const ClipView &clip) {
    NoiseBands nb;
    const Frames &clean = *clip.clean, &noisy = *clip.noisy;
    for (int c = 0; c < kChannels; ++c) {
        // Each channel gets its own deciles, so band 3 of red and band 3 of blue cover different
        // levels.
        const std::vector<std::uint16_t> limits = decile_limits(level_sample(clip, c));
        double sum[kBands] = {}, sq[kBands] = {};
        std::size_t n[kBands] = {};
        for (std::size_t f = 0; f < clean.size(); ++f)
            for (int y = 0; y < clip.h; ++y)
                for (int x = 0; x < clip.w; ++x) {
                    if (channel_of(x, y) != c) continue;
                    const std::size_t i = std::size_t(y) * clip.w + x;
                    const int b = band_of(limits, clean[f][i]);
                    const double d = double(noisy[f][i]) - clean[f][i];
                    sum[b] += clean[f][i];
                    sq[b] += d * d;
                    ++n[b];
                }
        for (int b = 0; b < kBands; ++b) {
            // An empty band is NaN rather than 0, so that callers can tell it from a band without
            // noise.
            nb.level[c][b] = n[b] ? sum[b] / n[b] : NAN;
            nb.rms[c][b] = n[b] ? std::sqrt(sq[b] / n[b]) : NAN;
        }
    }
    return nb;
}

BandGains band_gains(const ClipView &clip, const Frames &out) {
    BandGains g;
    const Frames &clean = *clip.clean, &noisy = *clip.noisy;
    // One set of limits for the three channels together, unlike noise_truth().
    const std::vector<std::uint16_t> limits = decile_limits(level_sample(clip, -1));
    double in[kBands] = {}, res[kBands] = {};
    for (std::size_t f = 0; f < clean.size() && f < out.size(); ++f)
        for (std::size_t i = 0; i < clean[f].size(); ++i) {
            const int b = band_of(limits, clean[f][i]);
            const double dn = double(noisy[f][i]) - clean[f][i];
            const double d = double(out[f][i]) - clean[f][i];
            in[b] += dn * dn;
            res[b] += d * d;
        }
    // Four times less squared error gives 10 * log10(4), about 6 dB. The test on res also covers
    // empty bands, which have no error to divide by.
    for (int b = 0; b < kBands; ++b)
        g.db[b] = out.size() == clean.size() && res[b] > 0 ? 10 * std::log10(in[b] / res[b]) : NAN;
    return g;
}

namespace {

// The share of the noisy clip's extra change along the true motion that the
// output removes (Flicker::along); NaN without true flow.
double flicker_along_motion(const ClipView &clip, const Frames &out) {
    const Frames &clean = *clip.clean, &noisy = *clip.noisy;
    const int hw = clip.w / 2, hh = clip.h / 2;
    std::vector<float> fx, fy;
    std::vector<std::uint8_t> valid;
    if (clean.size() < 2 || out.size() != clean.size() || !clip.flow) return NAN;
    // The error of frame f's sample of colour ch (0..3 in the 2x2 cell) in cell (x, y).
    const auto error = [&](const Frames &v, std::size_t f, int x, int y, int ch) {
        // Bit 1 of ch picks the row of the cell and bit 0 the column: ch 3 in cell (3, 2) is the
        // sample at column 7, row 5.
        const std::size_t i = std::size_t(2 * y + (ch >> 1)) * clip.w + 2 * x + (ch & 1);
        return double(v[f][i]) - clean[f][i];
    };
    double extra_n = 0, extra_o = 0;
    for (std::size_t f = 1; f < clean.size(); ++f) {
        // The flow runs backwards, from frame f to the one before it, in cells. A single pair
        // without flow makes the whole figure NaN.
        if (!clip.flow(int(f), int(f - 1), &fx, &fy, &valid)) return NAN;
        for (int y = 0; y < hh; ++y)
            for (int x = 0; x < hw; ++x) {
                const std::size_t k = std::size_t(y) * hw + x;
                if (!valid[k]) continue;
                const double qx = x + fx[k], qy = y + fy[k];
                const int x0 = int(std::floor(qx)), y0 = int(std::floor(qy));
                // The four cells around the landing point must lie inside the previous frame,
                // since the interpolation reads them all.
                if (x0 < 0 || y0 < 0 || x0 + 1 >= hw || y0 + 1 >= hh) continue;
                const double ax = qx - x0, ay = qy - y0;
                for (int ch = 0; ch < 4; ++ch) {
                    const auto moved = [&](const Frames &v) {
                        const auto e = [&](int dx, int dy) {
                            return error(v, f - 1, x0 + dx, y0 + dy, ch);
                        };
                        // Bilinear weights: ax 0.25 and ay 0.5 give 0.375 and 0.125 on each of the
                        // two rows. The errors are interpolated, not the pictures, so blurred
                        // picture detail does not pass for flicker.
                        return (1 - ay) * ((1 - ax) * e(0, 0) + ax * e(1, 0)) +
                               ay * ((1 - ax) * e(0, 1) + ax * e(1, 1));
                    };
                    const double dn = error(noisy, f, x, y, ch) - moved(noisy);
                    const double dout = error(out, f, x, y, ch) - moved(out);
                    extra_n += dn * dn;
                    extra_o += dout * dout;
                }
            }
    }
    // Goes negative when the output's error changes more along the motion than the noisy clip's.
    return extra_n > 0 ? 1.0 - extra_o / extra_n : NAN;
}

}  // namespace

Flicker flicker(const ClipView &clip, const Frames &out) {
    Flicker fl;
    const Frames &clean = *clip.clean, &noisy = *clip.noisy;
    if (clean.size() < 2 || out.size() != clean.size()) return fl;
    double c = 0, n = 0, o = 0, extra_n = 0, extra_o = 0;
    std::size_t count = 0;
    for (std::size_t f = 1; f < clean.size(); ++f)
        for (std::size_t i = 0; i < clean[f].size(); ++i) {
            // If a sample steps by 10 in the clean clip, 30 in the noisy one and 14 in the output,
            // the extra changes are 20 and 4, and the share removed is 1 - 16 / 400 = 0.96.
            const auto step = [&](const Frames &v) { return double(v[f][i]) - v[f - 1][i]; };
            const double sc = step(clean), sn = step(noisy), so = step(out);
            c += sc * sc;
            n += sn * sn;
            o += so * so;
            // The change the clean clip does not make.
            extra_n += (sn - sc) * (sn - sc);
            extra_o += (so - sc) * (so - sc);
            ++count;
        }
    fl.clean = std::sqrt(c / count);
    fl.noisy = std::sqrt(n / count);
    fl.out = std::sqrt(o / count);
    if (extra_n > 0) fl.removed = 1.0 - extra_o / extra_n;
    fl.along = flicker_along_motion(clip, out);
    return fl;
}

// Stars are located in the first clean frame only, and the same positions and heights serve for
// the later frames. The clip must have sigma_at set, as the search calls it for its threshold.
StarFigures star_figures(const ClipView &clip, const Frames &out) {
    StarFigures sf;
    const Frames &clean = *clip.clean, &noisy = *clip.noisy;
    if (out.size() != clean.size() || clean.empty()) return sf;
    const int w = clip.w, h = clip.h, r = 6;  // same-channel neighbours are 2 apart
    const std::vector<std::uint16_t> &c0 = clean[0];
    // The sky: the median level of the green samples.
    std::vector<std::uint16_t> greens = level_sample(clip, 1);
    std::nth_element(greens.begin(), greens.begin() + greens.size() / 2, greens.end());
    const double sky = greens[greens.size() / 2];
    // Green local maxima (among same-channel samples within r) well above
    // the sky around them: the background is the median of the ring at r.
    struct Star {
        int x, y;
        double height;
    };
    std::vector<Star> found;
    for (int y = r; y < h - r; ++y)
        for (int x = r; x < w - r; ++x) {
            if (channel_of(x, y) != 1) continue;
            const double v = c0[std::size_t(y) * w + x];
            bool peak = true;
            std::vector<double> ring;
            for (int dy = -r; dy <= r && peak; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    // Seen from a green sample, an even dx + dy is again green, of either kind in
                    // the cell. The remainder is compared with 0 because it is -1 for odd negative
                    // sums.
                    if ((dx + dy) % 2 != 0 || (dx == 0 && dy == 0)) continue;
                    const double u = c0[std::size_t(y + dy) * w + x + dx];
                    // Only a strictly brighter neighbour rules a peak out, so equal samples do not
                    // cancel each other; flat areas are dropped by the height test below.
                    if (u > v) {
                        peak = false;
                        break;
                    }
                    if (std::max(std::abs(dx), std::abs(dy)) == r) ring.push_back(u);
                }
            if (!peak || ring.empty()) continue;
            // The ring holds 24 green samples. Their median keeps a second star on the ring from
            // raising the background.
            std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
            const double bg = ring[ring.size() / 2];
            if (v - bg > 10.0 * clip.sigma_at(static_cast<float>(bg)))
                found.push_back({x, y, v - bg});
        }
    std::sort(found.begin(), found.end(),
              [](const Star &a, const Star &b) { return a.height > b.height; });
    // Sorted by height first, so the cut keeps the 200 tallest.
    found.resize(std::min<std::size_t>(found.size(), 200));
    sf.stars = static_cast<int>(found.size());
    double kept = 0;
    for (std::size_t f = 0; f < clean.size(); ++f)
        for (const Star &s : found) {
            // The output's height at the same place over the same clean ring,
            // so that a lifted or sunk sky counts against the star too.
            const std::size_t i = std::size_t(s.y) * w + s.x;
            // With a clean peak of 5000 and a height of 4000 the background is 1000, and an output
            // of 4200 keeps 3200 / 4000 = 0.8.
            const double bg = double(clean[f][i]) - s.height;
            kept += (double(out[f][i]) - bg) / s.height;
        }
    if (sf.stars > 0) sf.peak_kept = kept / (double(sf.stars) * clean.size());
    double in = 0, res = 0;
    for (std::size_t f = 0; f < clean.size(); ++f)
        for (std::size_t i = 0; i < clean[f].size(); ++i)
            if (clean[f][i] <= sky) {
                const double dn = double(noisy[f][i]) - clean[f][i];
                const double d = double(out[f][i]) - clean[f][i];
                in += dn * dn;
                res += d * d;
            }
    if (res > 0) sf.sky_gain = 10 * std::log10(in / res);
    return sf;
}

// Also returns false when the motion search fails on a pair; the two results are then left
// unwritten.
bool flow_error(const ClipView &clip, double *window, double *adjacent) {
    const int n = clip.frames();
    std::vector<float> tx, ty;
    std::vector<std::uint8_t> valid;
    if (n < 2 || !clip.flow || !clip.flow(0, 1, &tx, &ty, &valid)) return false;
    const int hw = clip.w / 2, hh = clip.h / 2;
    const Frames &noisy = *clip.noisy;
    // Up to 7 frames on either side: 16 frames give centre 7 and partners 0 to 14, while 6 frames
    // give centre 3 and partners 0 to 5.
    const int centre = std::min(7, n / 2);
    std::vector<float> fx(std::size_t(hw) * hh), fy(fx.size());
    double sum_all = 0, sum_adj = 0;
    std::size_t n_all = 0, n_adj = 0;
    for (int other = std::max(0, centre - 7); other <= std::min(n - 1, centre + 7); ++other) {
        if (other == centre) continue;
        clip.flow(centre, other, &tx, &ty, &valid);
        if (motion_pair_flow(noisy[centre].data(), noisy[other].data(), clip.w, clip.h, fx.data(),
                             fy.data()) != 0)
            return false;
        const bool adj = std::abs(other - centre) == 1;
        for (std::size_t i = 0; i < fx.size(); ++i) {
            // Vectors without a known true flow are left out of both means.
            if (!valid[i]) continue;
            const double e = std::hypot(fx[i] - tx[i], fy[i] - ty[i]);
            sum_all += e;
            ++n_all;
            if (adj) {
                sum_adj += e;
                ++n_adj;
            }
        }
    }
    *window = n_all ? sum_all / n_all : NAN;
    *adjacent = n_adj ? sum_adj / n_adj : NAN;
    return true;
}

}  // namespace quality
