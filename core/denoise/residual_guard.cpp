#include "core/denoise/residual_guard.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tmerge::guard {

namespace {

// The cells on either side whose residual a cell is judged by: a wide, low
// window holds enough samples for a weak correlation to stand out from
// chance (tried at 4 to 32 across).
constexpr int kReachAcross = 24;

// The residual's products, each of channel a's sample with channel b's in the
// cell (dx, dy) on, pooled by the direction they look in on the mosaic: one
// sample across, down, down-right and down-left (neighbours of other
// colours), then two samples across and down (the same colour). Pooled, a
// picture's correlation adds up over the four colours' pairs where each
// pair's alone would drown in chance.
struct Product {
    int a, b, dx, dy, pool;
};
// Channels: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
constexpr Product kProducts[] = {
    {0, 1, 0, 0, 0},  {2, 3, 0, 0, 0}, {1, 0, 1, 0, 0}, {3, 2, 1, 0, 0},  {0, 2, 0, 0, 1},
    {1, 3, 0, 0, 1},  {2, 0, 0, 1, 1}, {3, 1, 0, 1, 1}, {0, 3, 0, 0, 2},  {1, 2, 1, 0, 2},
    {3, 0, 1, 1, 2},  {2, 1, 0, 1, 2}, {1, 2, 0, 0, 3}, {0, 3, -1, 0, 3}, {3, 0, 0, 1, 3},
    {2, 1, -1, 1, 3}, {0, 0, 1, 0, 4}, {1, 1, 1, 0, 4}, {2, 2, 1, 0, 4},  {3, 3, 1, 0, 4},
    {0, 0, 0, 1, 5},  {1, 1, 0, 1, 5}, {2, 2, 0, 1, 5}, {3, 3, 0, 1, 5},
};
constexpr int kProductCount = static_cast<int>(sizeof kProducts / sizeof kProducts[0]);
constexpr int kPools = 6;
// Summed per cell: the four squares and the products.
constexpr int kTerms = 4 + kProductCount;

// The residual in whole sixteenths of a sample, and its energy against the
// model in whole 2^-16ths: sums of whole numbers come out the same in any
// order, so a cell's window sums do not depend on where a band starts.
constexpr double kResidualUnit = 16.0;
constexpr double kModelUnit = 65536.0;
constexpr double kModelCap = 1 << 20;

// How far the correlations must exceed chance before any of the residual
// counts as picture, in standard deviations of their sum of squares under
// white noise (one window in several thousand passes by chance), and how
// steeply the share grows past that with the correlations' RMS. The picture's
// own correlation in the residual is not known: a steeper share takes back
// more of a trail in fine, nearly white texture, but puts back noise where a
// smoother picture was blurred a little (tried at 1 to 40 on photographs
// moved along handheld paths and on synthetic pans; past 2 the pans of
// smooth texture lose).
constexpr double kChance = 4.0;
constexpr double kShareScale = 2.0;

// Where the merge judged its candidates against the model's noise and the
// residual is as large as that noise, it took away what it was meant to: a
// blur of a moving edge there is the trade it makes at that noise, and
// putting the residual back would put back the noise. Only where the
// residual is well below the model's noise (a model overstated by fine
// texture or a zoom, which passes a misaligned neighbour for noise) does the
// picture in it count in full; between the two it counts in part.
constexpr double kLeastLeft = 1.0 / 64.0;
constexpr double kModelOverstated = 0.4;
constexpr double kModelHolds = 0.8;

// Rounded half away from zero, without a library call per sample; a value
// that is not a number (a merge that went wrong) counts as none.
std::int64_t whole(double v, double unit) {
    const double scaled = v * unit;
    if (!(std::fabs(scaled) < 0x1p52)) return 0;
    return static_cast<std::int64_t>(scaled + (scaled < 0.0 ? -0.5 : 0.5));
}

}  // namespace

void restore_picture(const float *centre, const float *inv_var, const float *weights, float *out,
                     int across, int rows, int first, int last,
                     std::vector<std::int64_t> *scratch) {
    if (across < 2 || rows < 1 || first >= last) return;
    const std::size_t n = static_cast<std::size_t>(across), m = static_cast<std::size_t>(rows);
    // Every value is written before it is read.
    scratch->resize(m * n * 5 + 2 * (n + 1) * kTerms + (n + 1));
    std::int64_t *r = scratch->data();  // four per cell, then the model term
    std::int64_t *model = r + m * n * 4;
    std::int64_t *column = model + m * n;  // per cell of a row: its window's rows summed
    std::int64_t *prefix = column + (n + 1) * kTerms;        // those summed across
    std::int64_t *model_prefix = prefix + (n + 1) * kTerms;  // the model term's, alone
    model_prefix[0] = 0;
    for (std::size_t i = 0; i < m * n; ++i) {
        double energy = 0.0;
        for (int ch = 0; ch < 4; ++ch) {
            const double d = static_cast<double>(centre[i * 4 + ch]) - out[i * 4 + ch];
            r[i * 4 + ch] = whole(d, kResidualUnit);
            // Noise alone leaves 1 - 1 / W of its variance in the residual
            // of a mean of W candidates: where few matched, a small residual
            // is no sign of an overstated model.
            const double w = weights[i * 2 + (ch == 0 || ch == 3 ? 0 : 1)];
            const double left = std::max(1.0 - 1.0 / w, kLeastLeft);
            energy += 0.25 * d * d * inv_var[i * 4 + ch] / left;
        }
        model[i] = whole(energy < kModelCap ? energy : kModelCap, kModelUnit);
    }
    const auto at = [&](int x, int y, int ch) {
        return r[(static_cast<std::size_t>(y) * n + static_cast<std::size_t>(x)) * 4 +
                 static_cast<std::size_t>(ch)];
    };
    for (int y = first; y < last; ++y) {
        const int y0 = std::max(y - kReachDown, 0), y1 = std::min(y + kReachDown + 1, rows);
        // Where the residual is no smaller than the model's noise anywhere
        // along the row, nothing is put back and the correlations go unread.
        const auto window = [&](int x, int *x0, int *x1) {
            *x0 = std::max(x - kReachAcross, 0);
            *x1 = std::min(x + kReachAcross + 1, across);
        };
        for (int x = 0; x < across; ++x) {
            std::int64_t down = 0;
            for (int yy = y0; yy < y1; ++yy)
                down += model[static_cast<std::size_t>(yy) * n + static_cast<std::size_t>(x)];
            model_prefix[x + 1] = model_prefix[x] + down;
        }
        const auto overstated = [&](int x0, int x1) {
            const double cells = static_cast<double>((x1 - x0) * (y1 - y0));
            const double ratio =
                static_cast<double>(model_prefix[x1] - model_prefix[x0]) / (kModelUnit * cells);
            return std::clamp((kModelHolds - ratio) / (kModelHolds - kModelOverstated), 0.0, 1.0);
        };
        int open_first = across, open_last = -1;
        for (int x = 0; x < across; ++x) {
            int x0 = 0, x1 = 0;
            window(x, &x0, &x1);
            if (overstated(x0, x1) > 0.0) {
                open_first = std::min(open_first, x);
                open_last = x;
            }
        }
        if (open_last < 0) continue;
        // Each term summed down the window's rows (a product reaching down
        // only over the rows whose partner lies inside), then across, over
        // the cells the open cells' windows reach.
        const int lo = std::max(open_first - kReachAcross, 0);
        const int hi = std::min(open_last + kReachAcross + 1, across);
        std::fill(column + static_cast<std::size_t>(lo) * kTerms,
                  column + static_cast<std::size_t>(hi) * kTerms, std::int64_t{0});
        for (int yy = y0; yy < y1; ++yy) {
            const bool below = yy + 1 < y1;
            for (int x = lo; x < hi; ++x) {
                std::int64_t *c = column + static_cast<std::size_t>(x) * kTerms;
                const std::int64_t *v =
                    r + (static_cast<std::size_t>(yy) * n + static_cast<std::size_t>(x)) * 4;
                for (int ch = 0; ch < 4; ++ch) c[ch] += v[ch] * v[ch];
                for (int j = 0; j < kProductCount; ++j) {
                    const Product &p = kProducts[j];
                    const int tx = x + p.dx;
                    if (tx < 0 || tx >= across || (p.dy && !below)) continue;
                    const std::int64_t *t = v + (p.dy * across + p.dx) * 4;
                    c[4 + j] += v[p.a] * t[p.b];
                }
            }
        }
        std::fill(prefix + static_cast<std::size_t>(lo) * kTerms,
                  prefix + static_cast<std::size_t>(lo + 1) * kTerms, std::int64_t{0});
        for (std::size_t x = static_cast<std::size_t>(lo); x < static_cast<std::size_t>(hi); ++x)
            for (int t = 0; t < kTerms; ++t)
                prefix[(x + 1) * kTerms + t] = prefix[x * kTerms + t] + column[x * kTerms + t];
        const auto sum = [&](int t, int x0, int x1) {
            return static_cast<double>(prefix[static_cast<std::size_t>(x1) * kTerms + t] -
                                       prefix[static_cast<std::size_t>(x0) * kTerms + t]);
        };
        float *o = out + static_cast<std::size_t>(y) * n * 4;
        for (int x = 0; x < across; ++x) {
            int x0 = 0, x1 = 0;
            window(x, &x0, &x1);
            const double gate = overstated(x0, x1);
            if (!(gate > 0.0)) continue;
            const double cells = static_cast<double>((x1 - x0) * (y1 - y0));
            double e[4];
            for (int ch = 0; ch < 4; ++ch) e[ch] = sum(ch, x0, x1);
            double product[kPools] = {}, norm[kPools] = {}, count[kPools] = {};
            for (int j = 0; j < kProductCount; ++j) {
                const Product &p = kProducts[j];
                // A product across is the left cell's: the window's last
                // column (or first, looking left) has its partner outside.
                const int ax = x0 + std::max(0, -p.dx), bx = x1 - std::max(0, p.dx);
                const int rows_in = y1 - y0 - p.dy;
                if (ax >= bx || rows_in < 1) continue;
                const double area = static_cast<double>((bx - ax) * rows_in);
                product[p.pool] += sum(4 + j, ax, bx);
                norm[p.pool] += std::sqrt(e[p.a] * e[p.b]) * area / cells;
                count[p.pool] += area;
            }
            // The pools' squared correlations, each times its samples: a sum
            // of chi-squares of one degree each under white noise.
            double q = 0.0, samples = 0.0;
            int terms = 0;
            for (int k = 0; k < kPools; ++k) {
                if (!(norm[k] > 0.0)) continue;
                const double rho = product[k] / norm[k];
                q += count[k] * rho * rho;
                samples += count[k];
                ++terms;
            }
            if (terms == 0) continue;
            const double excess = q - terms - kChance * std::sqrt(2.0 * terms);
            if (!(excess > 0.0)) continue;
            const double share = std::min(1.0, kShareScale * std::sqrt(excess / samples)) * gate;
            if (!(share > 0.0)) continue;
            for (int ch = 0; ch < 4; ++ch) {
                const double d = static_cast<double>(at(x, y, ch)) / kResidualUnit;
                o[x * 4 + ch] = static_cast<float>(o[x * 4 + ch] + share * d);
            }
        }
    }
}

}  // namespace tmerge::guard
