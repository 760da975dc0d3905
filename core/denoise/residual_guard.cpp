#include "core/denoise/residual_guard.h"

#include <algorithm>
#include <array>
#include <bit>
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
// The products come pool by pool, as many in each.
constexpr int kPerPool = kProductCount / kPools;
static_assert([] {
    for (int j = 0; j < kProductCount; ++j)
        if (kProducts[j].pool != j / kPerPool) return false;
    return kProductCount % kPools == 0;
}());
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

// Which terms reach a cell row down: a window's last row adds none of them
// (their partner lies outside), the others it adds in full.
constexpr std::array<std::int64_t, kTerms> kUnlessLastRow = [] {
    std::array<std::int64_t, kTerms> keep{};
    for (int t = 0; t < kTerms; ++t) keep[t] = t >= 4 && kProducts[t - 4].dy ? 0 : ~std::int64_t{0};
    return keep;
}();

// One cell row's terms, kTerms per cell, for cells [x0, x1): each product is
// the cell's own, counted only where its partner lies inside; those reaching
// down hold nothing on the last row (no window's rows sum them there).
void row_terms(const std::int64_t *r, int across, int rows, int y, int x0, int x1,
               std::int64_t *dst) {
    const std::size_t n = static_cast<std::size_t>(across);
    const std::int64_t *row = r + static_cast<std::size_t>(y) * n * 4;
    const bool below = y + 1 < rows;
    for (int x = x0; x < x1; ++x) {
        std::int64_t *c = dst + static_cast<std::size_t>(x) * kTerms;
        const std::int64_t *v = row + static_cast<std::size_t>(x) * 4;
        for (int ch = 0; ch < 4; ++ch) c[ch] = v[ch] * v[ch];
        if (below && x > 0 && x + 1 < across) {
#pragma GCC unroll 24
            for (int j = 0; j < kProductCount; ++j) {
                const Product &p = kProducts[j];
                c[4 + j] = v[p.a] * v[(p.dy * across + p.dx) * 4 + p.b];
            }
            continue;
        }
        for (int j = 0; j < kProductCount; ++j) {
            const Product &p = kProducts[j];
            const int tx = x + p.dx;
            const bool inside = tx >= 0 && tx < across && (below || !p.dy);
            c[4 + j] = inside ? v[p.a] * v[(p.dy * across + p.dx) * 4 + p.b] : 0;
        }
    }
}

// The terms of the few cell rows a window spans, each row's computed once
// whichever rows' windows read it, over the cells asked for so far.
class TermRows {
  public:
    TermRows(const std::int64_t *r, int across, int rows, std::int64_t *slots)
        : r_(r), across_(across), rows_(rows), slots_(slots) {}

    // Row y's terms, valid over at least cells [x0, x1).
    const std::int64_t *row(int y, int x0, int x1) {
        const std::size_t k = static_cast<std::size_t>(y % kSlots);
        std::int64_t *dst = slots_ + k * static_cast<std::size_t>(across_) * kTerms;
        Held &h = held_[k];
        if (h.y != y) {
            h = {y, x0, x0};
        }
        // The cells held stay one run: a gap between it and the cells asked
        // for is filled too.
        if (x0 < h.x0) {
            row_terms(r_, across_, rows_, y, x0, h.x0, dst);
            h.x0 = x0;
        }
        if (x1 > h.x1) {
            row_terms(r_, across_, rows_, y, h.x1, x1, dst);
            h.x1 = x1;
        }
        return dst;
    }

    static constexpr int kSlots = 2 * kReachDown + 1;

  private:
    struct Held {
        int y = -1, x0 = 0, x1 = 0;
    };
    const std::int64_t *r_;
    int across_, rows_;
    std::int64_t *slots_;
    Held held_[kSlots];
};

}  // namespace

void residual_energy(const float *centre, const float *inv_var, const float *weights,
                     const float *out, std::size_t cells, std::int64_t *energy) {
    for (std::size_t i = 0; i < cells; ++i) {
        // Noise alone leaves 1 - 1 / W of its variance in the residual of a
        // mean of W candidates: where few matched, a small residual is no
        // sign of an overstated model.
        const double left_rb =
            std::max(1.0 - 1.0 / static_cast<double>(weights[i * 2]), kLeastLeft);
        const double left_green =
            std::max(1.0 - 1.0 / static_cast<double>(weights[i * 2 + 1]), kLeastLeft);
        const double left[4] = {left_rb, left_green, left_green, left_rb};
        double sum = 0.0;
        for (int ch = 0; ch < 4; ++ch) {
            const double d = static_cast<double>(centre[i * 4 + ch]) - out[i * 4 + ch];
            sum += 0.25 * d * d * inv_var[i * 4 + ch] / left[ch];
        }
        energy[i] = whole(sum < kModelCap ? sum : kModelCap, kModelUnit);
    }
}

void restore_picture(const float *centre, const std::int64_t *model, float *out, int across,
                     int rows, int first, int last, std::vector<std::int64_t> *scratch) {
    if (across < 2 || rows < 1 || first >= last) return;
    const std::size_t n = static_cast<std::size_t>(across), m = static_cast<std::size_t>(rows);
    // Every value is written before it is read.
    scratch->resize(m * n * 4 + (TermRows::kSlots * n + n + 1) * kTerms + 2 * (n + 1));
    std::int64_t *r = scratch->data();                             // four per cell
    std::int64_t *slots = r + m * n * 4;                           // the window's rows' terms
    std::int64_t *prefix = slots + TermRows::kSlots * n * kTerms;  // their sums, across
    std::int64_t *model_prefix = prefix + (n + 1) * kTerms;        // the model term's, alone
    std::int64_t *gates = model_prefix + (n + 1);  // a row's gates, as the doubles' bits
    model_prefix[0] = 0;
    for (std::size_t i = 0; i < m * n * 4; ++i)
        r[i] = whole(static_cast<double>(centre[i]) - out[i], kResidualUnit);
    TermRows terms(r, across, rows, slots);
    for (int y = first; y < last; ++y) {
        const int y0 = std::max(y - kReachDown, 0), y1 = std::min(y + kReachDown + 1, rows);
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
        // Where the residual is no smaller than the model's noise anywhere
        // along the row, nothing is put back and the correlations go unread.
        int open_first = across, open_last = -1;
        for (int x = 0; x < across; ++x) {
            int x0 = 0, x1 = 0;
            window(x, &x0, &x1);
            const double cells = static_cast<double>((x1 - x0) * (y1 - y0));
            const double ratio =
                static_cast<double>(model_prefix[x1] - model_prefix[x0]) / (kModelUnit * cells);
            const double gate =
                std::clamp((kModelHolds - ratio) / (kModelHolds - kModelOverstated), 0.0, 1.0);
            gates[x] = std::bit_cast<std::int64_t>(gate);
            if (gate > 0.0) {
                open_first = std::min(open_first, x);
                open_last = x;
            }
        }
        if (open_last < 0) continue;
        // Each term summed down the window's rows, then across, over the
        // cells the open cells' windows reach.
        const int lo = std::max(open_first - kReachAcross, 0);
        const int hi = std::min(open_last + kReachAcross + 1, across);
        const std::int64_t *down[TermRows::kSlots];
        const int spanned = y1 - y0;
        for (int k = 0; k < spanned; ++k) down[k] = terms.row(y0 + k, lo, hi);
        std::fill(prefix + static_cast<std::size_t>(lo) * kTerms,
                  prefix + static_cast<std::size_t>(lo + 1) * kTerms, std::int64_t{0});
        for (std::size_t x = static_cast<std::size_t>(lo); x < static_cast<std::size_t>(hi); ++x) {
            const std::int64_t *before = prefix + x * kTerms;
            std::int64_t *after = prefix + (x + 1) * kTerms;
            std::int64_t column[kTerms];
            const std::int64_t *last_row = down[spanned - 1] + x * kTerms;
            for (int t = 0; t < kTerms; ++t) column[t] = last_row[t] & kUnlessLastRow[t];
            for (int k = 0; k + 1 < spanned; ++k) {
                const std::int64_t *row = down[k] + x * kTerms;
                for (int t = 0; t < kTerms; ++t) column[t] += row[t];
            }
            for (int t = 0; t < kTerms; ++t) after[t] = before[t] + column[t];
        }
        const auto sum = [&](int t, int x0, int x1) {
            return static_cast<double>(prefix[static_cast<std::size_t>(x1) * kTerms + t] -
                                       prefix[static_cast<std::size_t>(x0) * kTerms + t]);
        };
        float *o = out + static_cast<std::size_t>(y) * n * 4;
        for (int x = open_first; x <= open_last; ++x) {
            const double gate = std::bit_cast<double>(gates[x]);
            if (!(gate > 0.0)) continue;
            int x0 = 0, x1 = 0;
            window(x, &x0, &x1);
            const double cells = static_cast<double>((x1 - x0) * (y1 - y0));
            double e[4];
            for (int ch = 0; ch < 4; ++ch) e[ch] = sum(ch, x0, x1);
            // The channels' pairs' norms, each pair's once.
            double root[4][4];
            for (int a = 0; a < 4; ++a)
                for (int b = a; b < 4; ++b) root[a][b] = root[b][a] = std::sqrt(e[a] * e[b]);
            // The pools' squared correlations, each times its samples: a sum
            // of chi-squares of one degree each under white noise.
            double q = 0.0, samples = 0.0;
            int terms = 0;
            for (int k = 0; k < kPools; ++k) {
                double product = 0.0, norm = 0.0, count = 0.0;
#pragma GCC unroll 4
                for (int j = k * kPerPool; j < (k + 1) * kPerPool; ++j) {
                    const Product &p = kProducts[j];
                    // A product across is the left cell's: the window's last
                    // column (or first, looking left) has its partner outside.
                    const int ax = x0 + std::max(0, -p.dx), bx = x1 - std::max(0, p.dx);
                    const int rows_in = y1 - y0 - p.dy;
                    if (ax >= bx || rows_in < 1) continue;
                    const double area = static_cast<double>((bx - ax) * rows_in);
                    product += sum(4 + j, ax, bx);
                    norm += root[p.a][p.b] * area / cells;
                    count += area;
                }
                if (!(norm > 0.0)) continue;
                const double rho = product / norm;
                q += count * rho * rho;
                samples += count;
                ++terms;
            }
            if (terms == 0) continue;
            const double excess = q - terms - kChance * std::sqrt(2.0 * terms);
            if (!(excess > 0.0)) continue;
            const double share = std::min(1.0, kShareScale * std::sqrt(excess / samples)) * gate;
            if (!(share > 0.0)) continue;
            const std::int64_t *own = r + (static_cast<std::size_t>(y) * n + x) * 4;
            for (int ch = 0; ch < 4; ++ch) {
                const double d = static_cast<double>(own[ch]) / kResidualUnit;
                o[x * 4 + ch] = static_cast<float>(o[x * 4 + ch] + share * d);
            }
        }
    }
}

}  // namespace tmerge::guard
