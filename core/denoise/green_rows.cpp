#include "core/denoise/green_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/vector_clones.h"
#include "platform/vector_lanes.h"

namespace tmerge {

void GreenRows::start(const std::uint16_t *frame, int stride, int cells_x, int cells_y) {
    const int width = 2 * cells_x, height = 2 * cells_y;
    if (height != height_ || width != width_) {
        lines_.assign(static_cast<std::size_t>(height > 0 ? height : 0), nullptr);
    } else {
        for (int y : filled_) lines_[static_cast<std::size_t>(y)] = nullptr;
    }
    filled_.clear();
    frame_ = frame;
    stride_ = stride;
    width_ = width;
    height_ = height;
}

namespace {

// Eight floats, and sixteen samples, in one value: the vector rows equal the
// scalar ones.
using lanes::F8;
using lanes::U32x8;

inline float absolute(float v) {
    return std::fabs(v);
}
inline F8 absolute(F8 v) {
    return v < 0.0f ? -v : v;
}
// 1 where a < b, else 0, as a float.
inline float below(float a, float b) {
    return static_cast<float>(static_cast<int>(a < b));
}
inline F8 below(F8 a, F8 b) {
    return __builtin_convertvector(-(a < b), F8);
}

// Green at a red or blue site from the samples around it: the green pair
// along the direction where green and the site's own colour change least,
// with the colour's curvature added back (its detail follows green's).
template <typename T>
inline T green_at(T c, T l, T r, T u, T d, T cl, T cr, T cu, T cd) {
    const T ch = 2.0f * c - cl - cr, cv = 2.0f * c - cu - cd;
    const T grad_h = absolute(l - r) + absolute(ch);
    const T grad_v = absolute(u - d) + absolute(cv);
    const T across = 0.5f * (l + r) + 0.25f * ch;
    const T down = 0.5f * (u + d) + 0.25f * cv;
    // The blend's weight as arithmetic, not a branch.
    const T h = 0.5f + 0.5f * (below(grad_h, grad_v) - below(grad_v, grad_h));
    return h * across + (1.0f - h) * down;
}

// Sixteen samples as eight pairs: on a little-endian processor a pair's
// first sample is its low half, so either sample of every pair is a mask or a
// shift away, no shuffle.
inline U32x8 load16(const std::uint16_t *p) {
    return lanes::load<U32x8>(p);
}
static_assert(std::endian::native == std::endian::little);
inline F8 evens(U32x8 v) {
    return __builtin_convertvector(v & 0xFFFFu, F8);
}
inline F8 odds(U32x8 v) {
    return __builtin_convertvector(v >> 16, F8);
}
using lanes::store;

// Cells [first, end) of a row whose red or blue site is column 2c + colour,
// eight at a time: green at both sites and the difference at the colour's.
// Every sample read lies in the row (the caller keeps two columns clear of
// either end).
CG_VECTOR_CLONES void fill_interior(const std::uint16_t *up2, const std::uint16_t *up,
                                    const std::uint16_t *mid, const std::uint16_t *down,
                                    const std::uint16_t *down2, int colour, int first, int end,
                                    float *green, float *diff) {
    for (int c = first; c + 8 <= end; c += 8) {
        const int x = 2 * c + colour;
        const U32x8 here = load16(mid + x), left = load16(mid + x - 2), right = load16(mid + x + 2);
        const F8 own = evens(here);
        const F8 estimate =
            green_at(own, odds(left), odds(here), evens(load16(up + x)), evens(load16(down + x)),
                     evens(left), evens(right), evens(load16(up2 + x)), evens(load16(down2 + x)));
        // Column 2c then 2c + 1 of each cell.
        const F8 first_col = colour ? odds(left) : estimate;
        const F8 second_col = colour ? estimate : odds(here);
        store(green + 2 * c,
              __builtin_shufflevector(first_col, second_col, 0, 8, 1, 9, 2, 10, 3, 11));
        store(green + 2 * c + 8,
              __builtin_shufflevector(first_col, second_col, 4, 12, 5, 13, 6, 14, 7, 15));
        store(diff + c, own - estimate);
    }
}

}  // namespace

float *GreenRows::fill(int y) {
    const std::size_t index = filled_.size();
    if (index == storage_.size()) storage_.emplace_back();
    std::vector<float> &buffer = storage_[index];
    const int cells = width_ / 2;
    buffer.resize(static_cast<std::size_t>(width_ + cells + 4 * kPad));
    filled_.push_back(y);
    float *green = buffer.data() + kPad;
    float *diff = green + width_ + 2 * kPad;
    lines_[static_cast<std::size_t>(y)] = green;

    const auto line = [&](int yy) {
        return frame_ +
               static_cast<std::size_t>(mirror(yy, height_)) * static_cast<std::size_t>(stride_);
    };
    const std::uint16_t *up2 = line(y - 2), *up = line(y - 1), *mid = line(y), *down = line(y + 1),
                        *down2 = line(y + 2);
    const int w = width_;
    // Green sites: the sample; red and blue: the estimate, and the difference.
    const int first_colour = y & 1;  // the first red or blue column of this row
    const auto estimate = [&](int x) {
        const auto at = [&](const std::uint16_t *r, int xx) {
            return static_cast<float>(r[mirror(xx, w)]);
        };
        return green_at(static_cast<float>(mid[x]), at(mid, x - 1), at(mid, x + 1),
                        static_cast<float>(up[x]), static_cast<float>(down[x]), at(mid, x - 2),
                        at(mid, x + 2), static_cast<float>(up2[x]), static_cast<float>(down2[x]));
    };
    // Eight cells at a time where every sample they read is in the row;
    // the cells at either end one by one, their reads mirrored.
    const int first = 1, last_start = w >= 18 ? (w - 18 - first_colour) / 2 : 0;
    const int end = last_start >= first ? first + (last_start - first) / 8 * 8 + 8 : first;
    fill_interior(up2, up, mid, down, down2, first_colour, first, end, green, diff);
    const auto one_cell = [&](int c) {
        const int x = 2 * c + first_colour, g = 2 * c + 1 - first_colour;
        green[g] = static_cast<float>(mid[g]);
        green[x] = estimate(x);
        diff[c] = static_cast<float>(mid[x]) - green[x];
    };
    for (int c = 0; c < std::min(first, cells); ++c) one_cell(c);
    for (int c = std::max(end, first); c < cells; ++c) one_cell(c);
    // Green's margins mirror the row; the difference's repeat its end cells.
    for (int m = 1; m <= kPad; ++m) {
        green[-m] = green[mirror(-m, w)];
        green[w - 1 + m] = green[mirror(w - 1 + m, w)];
        diff[-m] = diff[0];
        diff[cells - 1 + m] = diff[cells - 1];
    }
    return green;
}

}  // namespace tmerge
