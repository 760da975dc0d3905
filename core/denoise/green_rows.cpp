#include "core/denoise/green_rows.h"

#include <cmath>

#include "platform/vector_clones.h"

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

// Green at a red or blue site from the samples around it: the green pair
// along the direction where green and the site's own colour change least,
// with the colour's curvature added back (its detail follows green's).
inline float green_at(float c, float l, float r, float u, float d, float cl, float cr, float cu,
                      float cd) {
    const float ch = 2.0f * c - cl - cr, cv = 2.0f * c - cu - cd;
    const float grad_h = std::fabs(l - r) + std::fabs(ch);
    const float grad_v = std::fabs(u - d) + std::fabs(cv);
    const float across = 0.5f * (l + r) + 0.25f * ch;
    const float down = 0.5f * (u + d) + 0.25f * cv;
    // The blend's weight as arithmetic, not a branch, so rows vectorise.
    const float h = 0.5f + 0.5f * static_cast<float>(static_cast<int>(grad_h < grad_v) -
                                                     static_cast<int>(grad_v < grad_h));
    return h * across + (1.0f - h) * down;
}

CG_VECTOR_CLONES void estimate_interior(const std::uint16_t *up2, const std::uint16_t *up,
                                        const std::uint16_t *mid, const std::uint16_t *down,
                                        const std::uint16_t *down2, int w, float *green) {
    for (int x = 2; x + 2 < w; ++x)
        green[x] = green_at(static_cast<float>(mid[x]), static_cast<float>(mid[x - 1]),
                            static_cast<float>(mid[x + 1]), static_cast<float>(up[x]),
                            static_cast<float>(down[x]), static_cast<float>(mid[x - 2]),
                            static_cast<float>(mid[x + 2]), static_cast<float>(up2[x]),
                            static_cast<float>(down2[x]));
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
    // Every interior column in one straight pass (twice the estimates the
    // row needs, at a fraction of the time of picking every other column).
    if (w > 4) estimate_interior(up2, up, mid, down, down2, w, green);
    for (int x = 1 - first_colour; x < w; x += 2) green[x] = static_cast<float>(mid[x]);
    for (int x = first_colour; x < w; x += 2)
        if (x < 2 || x + 2 >= w) green[x] = estimate(x);
    for (int c = 0; c < cells; ++c) {
        const int x = 2 * c + first_colour;
        diff[c] = static_cast<float>(mid[x]) - green[x];
    }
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
