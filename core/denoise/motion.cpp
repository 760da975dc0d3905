/*
 * Turns Bayer frames into half-resolution images and measures how far the picture moves between
 * them. A pair of frames goes through make_flow_guide, then vision_optical_flow, and comes out as
 * one vector per 2x2 cell; motion_pair_flow does this for one pair, and the probe repeats it over
 * pairs spread along a clip and reduces each field to its mean length. flow_centre_weight turns
 * such fields into a single blending weight. The green binning and the bilateral filter work on
 * their own, and no state is kept between calls except the scratch planes a caller passes in.
 */
#include "core/denoise/motion.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/denoise/denoise.h"
#include "core/denoise/read_through.h"
#include "core/formats/frame_source.h"
#include "platform/vision.h"

// An odd last row or column belongs to no whole cell and is dropped. The sum is taken in 32 bits,
// so two full-range samples cannot overflow; greens of 3 and 4 give (7 + 1) >> 1 = 4.
void bin_green_half(const u16 *frame, std::int32_t width, std::int32_t height, u16 *half) {
    if (!frame || !half || height < 2 || width < 2) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::int32_t hw = width / 2, hh = height / 2;
    tbb::parallel_for(tbb::blocked_range<int>(0, hh, 16), [&](const tbb::blocked_range<int> &r) {
        for (int y = r.begin(); y < r.end(); ++y) {
            const u16 *top = frame + 2 * static_cast<std::size_t>(y) * w;
            const u16 *bottom = top + w;
            u16 *o = half + static_cast<std::size_t>(y) * hw;
            for (int x = 0; x < hw; ++x)
                o[x] = static_cast<u16>(
                    (static_cast<std::uint32_t>(top[2 * x + 1]) + bottom[2 * x] + 1) >> 1);
        }
    });
}

void make_flow_guide(const u16 *frame, std::int32_t width, std::int32_t height, u16 *guide) {
    FlowGuideScratch scratch;
    make_flow_guide(frame, width, height, guide, scratch);
}

// The scratch is resized and overwritten here, so two calls running at the same time need one
// each. The work is split in two passes because the smoothing down a column reads rows that other
// tasks produce.
void make_flow_guide(const u16 *frame, std::int32_t width, std::int32_t height, u16 *guide,
                     FlowGuideScratch &scratch) {
    if (!frame || !guide || height < 2 || width < 2) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const int hw = width / 2, hh = height / 2;
    // Left unset: every row of both is written before it is read.
    big_buffer::Vector<float> &quad = scratch.quad, &across = scratch.across;
    quad.resize(static_cast<std::size_t>(hw) * hh);
    across.resize(quad.size());
    // Cell means and the smoothing across share a pass, since a row of `across` needs only its own
    // row of `quad`.
    tbb::parallel_for(tbb::blocked_range<int>(0, hh, 16), [&](const tbb::blocked_range<int> &r) {
        for (int y = r.begin(); y < r.end(); ++y) {
            const u16 *top = frame + 2 * static_cast<std::size_t>(y) * w, *bottom = top + w;
            float *q = quad.data() + static_cast<std::size_t>(y) * hw;
            for (int x = 0; x < hw; ++x)
                q[x] = 0.25f * ((static_cast<float>(top[2 * x]) + top[2 * x + 1]) +
                                (static_cast<float>(bottom[2 * x]) + bottom[2 * x + 1]));
            float *a = across.data() + static_cast<std::size_t>(y) * hw;
            for (int x = 0; x < hw; ++x) {
                // Past the border the edge value is repeated, so the weights still add up to 16
                // and flat areas keep their level up to the edge.
                const auto at = [&](int i) { return q[std::clamp(i, 0, hw - 1)]; };
                a[x] = (at(x - 2) + at(x + 2) + 4.0f * (at(x - 1) + at(x + 1)) + 6.0f * q[x]) *
                       (1.0f / 16.0f);
            }
        }
    });
    // Must start after the first pass has ended: each output row reads up to two rows of `across`
    // above and below it.
    tbb::parallel_for(tbb::blocked_range<int>(0, hh, 16), [&](const tbb::blocked_range<int> &r) {
        for (int y = r.begin(); y < r.end(); ++y) {
            const auto row = [&](int i) {
                return across.data() + static_cast<std::size_t>(std::clamp(i, 0, hh - 1)) * hw;
            };
            const float *m2 = row(y - 2), *m1 = row(y - 1), *c = row(y), *p1 = row(y + 1),
                        *p2 = row(y + 2);
            u16 *o = guide + static_cast<std::size_t>(y) * hw;
            for (int x = 0; x < hw; ++x) {
                // The added 0.5 makes the cast round to nearest; a value that would then reach
                // 65535 is capped before the cast.
                const float v =
                    (m2[x] + p2[x] + 4.0f * (m1[x] + p1[x]) + 6.0f * c[x]) * (1.0f / 16.0f) + 0.5f;
                o[x] = v >= 65535.0f ? u16{65535} : static_cast<u16>(v);
            }
        }
    });
}

// Each pixel becomes a mean of its 5 x 5 neighbourhood, weighted by distance and by likeness to
// the centre, so samples across a strong edge hardly count. If the working copy cannot be
// allocated, the image stays unfiltered and the caller is not told.
void bilateral_prefilter(u16 *image, std::int32_t width, std::int32_t height, float sigma) {
    // Written as a negation so that a NaN sigma is turned away too.
    if (!image || width < 5 || height < 5 || !(sigma > 0.0f)) return;
    // exp(-(dx^2 + dy^2) / 2) to four decimals, by squared distance.
    static constexpr float kSpatial[9] = {1.0f,    0.6065f, 0.3679f, 0.0f,   0.1353f,
                                          0.0821f, 0.0f,    0.0f,    0.0183f};
    std::vector<float> table(1024);
    // Entry i holds exp(-i / 102.3), so the table covers exponents from 0 to 10 and replaces an
    // exp call per neighbour.
    for (int i = 0; i < 1024; ++i) table[i] = static_cast<float>(std::exp(-i / 102.3));
    // Results go to a separate plane because later pixels still need their neighbours' unfiltered
    // values.
    std::vector<u16> tmp;
    try {
        tmp.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc &) {
        return;
    }
    // With sigma 100, a difference of 200 gives u = 40000 / 40000 = 1, table index 102 and a range
    // weight of about 0.37.
    const float k = 1.0f / (4.0f * sigma * sigma);
    const std::size_t w = static_cast<std::size_t>(width);
    tbb::parallel_for(tbb::blocked_range<int>(0, height, 8), [&](const tbb::blocked_range<int> &r) {
        for (int y = r.begin(); y < r.end(); ++y) {
            const int y0 = std::max(y - 2, 0), y1 = std::min(y + 2, height - 1);
            for (int x = 0; x < width; ++x) {
                const int x0 = std::max(x - 2, 0), x1 = std::min(x + 2, width - 1);
                const float c = image[y * w + x];
                float sw = 0.0f, sv = 0.0f;
                for (int yy = y0; yy <= y1; ++yy) {
                    const u16 *row = image + yy * w;
                    const int dy = yy - y;
                    for (int xx = x0; xx <= x1; ++xx) {
                        const float v = row[xx];
                        const float d = v - c;
                        const float u = k * d * d;
                        // Drops samples more than about 6.3 sigma from the centre and keeps the
                        // table index below 1024.
                        if (!(u < 10.0f)) continue;
                        const int dx = xx - x;
                        // Squared distances in this window are 0, 1, 2, 4, 5 or 8, so the zeros at
                        // 3, 6 and 7 in kSpatial are never looked up.
                        const float wt =
                            table[static_cast<int>(u * 102.3f)] * kSpatial[dx * dx + dy * dy];
                        sw += wt;
                        sv += wt * v;
                    }
                }
                // The centre pixel itself adds a weight of 1 while k is finite, so sw is not zero.
                // Dividing by it also makes up for windows cut short at the border.
                const float r2 = sv / sw + 0.5f;
                tmp[y * w + x] = r2 >= 65535.0f ? u16{65535}
                                 : r2 > 0.0f    ? static_cast<u16>(r2)
                                                : u16{0};
            }
        }
    });
    std::memcpy(image, tmp.data(), tmp.size() * sizeof(u16));
}

// The guides are half size, so a vector of 1.5 stands for 3 samples of the Bayer frame.
std::int32_t motion_pair_flow(const u16 *centre_frame, const u16 *other_frame, std::int32_t width,
                              std::int32_t height, float *fx, float *fy) {
    if (!centre_frame || !other_frame || !fx || !fy || width < 2 || height < 2) return -1;
    const std::int32_t hw = width / 2, hh = height / 2;
    std::vector<u16> centre, other;
    try {
        centre.resize(static_cast<std::size_t>(hw) * hh);
        other.resize(centre.size());
    } catch (const std::bad_alloc &) {
        return DENOISE_ERR_ALLOC;
    }
    make_flow_guide(centre_frame, width, height, centre.data());
    make_flow_guide(other_frame, width, height, other.data());
    return vision_optical_flow(centre.data(), other.data(), hw, hh, fx, fy);
}

float flow_centre_weight(float **flow_x, float **flow_y, std::int32_t count, std::int32_t centre,
                         std::int32_t half_width, std::int32_t half_height, float *mean_out) {
    const std::int64_t n = static_cast<std::int64_t>(half_width) * half_height;
    double total = 0;
    int counted = 0;
    if (flow_x && flow_y && n > 0) {
        // Counts the indices 0, 16, 32... below n, rounding up: n = 33 visits 0, 16 and 32, and
        // (32 >> 4) + 1 = 3.
        const std::int64_t samples = ((n - 1) >> 4) + 1;
        for (int k = 0; k < count; ++k) {
            if (k == centre || !flow_x[k] || !flow_y[k]) continue;
            double s = 0;
            for (std::int64_t i = 0; i < n; i += 16) {
                const double fx = flow_x[k][i], fy = flow_y[k][i];
                s += std::sqrt(fx * fx + fy * fy);
            }
            // Each neighbour counts equally through its own mean; absent planes are left out of
            // the divisor as well.
            total += s / static_cast<double>(samples);
            ++counted;
        }
    }
    if (counted == 0) {
        if (mean_out) *mean_out = 0.0f;
        return 0.3f;
    }
    const float mean = static_cast<float>(total / counted);
    if (mean_out) *mean_out = mean;
    // A mean flow of 1.5 cells gives 0.45, and from 3 cells on the weight stays at 0.6.
    return 0.3f + 0.3f * std::min(mean / 3.0f, 1.0f);
}

int compare_floats(const void *a, const void *b) {
    const float x = *static_cast<const float *>(a), y = *static_cast<const float *>(b);
    // Comparing instead of subtracting keeps small differences: 0.4 - 0.1 cast to int would be 0,
    // which qsort takes for equal.
    return (x > y) - (x < y);
}

// A clip with a single frame, or one whose first frame cannot be read, returns 0 with both results
// left at zero.
std::int32_t probe_motion_source(FrameSource *src, float *median_out, float *max_out,
                                 MotionProbeProgressCallback progress, void *ctx) {
    if (median_out) *median_out = 0.0f;
    if (max_out) *max_out = 0.0f;
    if (!src) return DENOISE_ERR_INPUT;
    const std::int64_t frame_count = src->frame_count;
    const std::int64_t pairs = std::min<std::int64_t>(frame_count - 1, 25);
    if (pairs < 1) return 0;
    const std::int32_t w = static_cast<std::int32_t>(src->width);
    const std::int32_t h = static_cast<std::int32_t>(src->height);
    const std::int32_t hw = w / 2, hh = h / 2;
    const std::size_t n = static_cast<std::size_t>(src->width) * src->height;
    const std::size_t hn = static_cast<std::size_t>(hw) * hh;
    std::vector<u16> prev_frame, cur_frame, prev_half, cur_half;
    std::vector<float> fx, fy, values;
    try {
        prev_frame.resize(n);
        cur_frame.resize(n);
        prev_half.resize(hn);
        cur_half.resize(hn);
        fx.resize(hn);
        fy.resize(hn);
        values.reserve(static_cast<std::size_t>(pairs));
    } catch (const std::exception &) {  // bad_alloc, or a size beyond a vector
        return DENOISE_ERR_ALLOC;
    }
    // 101 frames give 25 pairs 4 frames apart, up to frame 100; 30 frames give a step of 1 and
    // stop at frame 25. The flow is measured across the whole step and not divided by it.
    const std::int64_t step = std::max<std::int64_t>((frame_count - 1) / pairs, 1);
    if (frame_source_read(src, prev_frame.data()) != 0) return 0;
    make_flow_guide(prev_frame.data(), w, h, prev_half.data());
    // Frame 0 has just been read, so the source stands at frame 1.
    std::int64_t next = 1;
    for (std::int64_t j = 1;; ++j) {
        const std::int64_t target = j * step;
        if (target >= frame_count) break;
        // A failed read ends the probe early, and the pairs measured so far still count.
        if (!read_through(src, target, &next, cur_frame.data())) break;
        make_flow_guide(cur_frame.data(), w, h, cur_half.data());
        // Stays 0 when the flow cannot be computed, and that 0 enters the statistics like any
        // other value.
        float value = 0.0f;
        if (vision_optical_flow(prev_half.data(), cur_half.data(), hw, hh, fx.data(), fy.data()) ==
                0 &&
            hn > 0) {
            double s = 0;
            for (std::size_t i = 0; i < hn; ++i)
                s += std::sqrt(static_cast<double>(fx[i]) * fx[i] +
                               static_cast<double>(fy[i]) * fy[i]);
            value = static_cast<float>(s / static_cast<double>(hn));
        }
        values.push_back(value);
        // A non-zero answer from the callback stops the probe after this pair's value has been
        // stored.
        if (progress && progress(static_cast<int>(j), static_cast<int>(pairs), ctx, value) != 0)
            break;
        if (j == pairs) break;
        // The current guide becomes the previous one of the next pair, so each frame is reduced
        // only once.
        std::swap(prev_half, cur_half);
    }
    // With no values stored this returns at once and the zeros set at the start stand.
    probe_motion_stats(values.data(), static_cast<std::int32_t>(values.size()), median_out,
                       max_out);
    return 0;
}

void probe_motion_stats(float *values, std::int32_t m, float *median_out, float *max_out) {
    if (!values || m < 1) return;
    std::qsort(values, static_cast<std::size_t>(m), sizeof(float), compare_floats);
    // For the sorted values 1, 2, 3, 10 the index is 4 / 2 = 2, so the median reported is 3 and
    // the largest 10.
    if (median_out) *median_out = values[m / 2];
    if (max_out) *max_out = values[m - 1];
}

std::int32_t probe_motion(const char *input_path, float *median_out, float *max_out,
                          MotionProbeProgressCallback progress, void *ctx) {
    // Cleared here as well, because a failed open returns before probe_motion_source can do it.
    if (median_out) *median_out = 0.0f;
    if (max_out) *max_out = 0.0f;
    FrameSource src{};
    if (!input_path || frame_source_open(&src, input_path) != 0) return DENOISE_ERR_INPUT;
    const std::int32_t r = probe_motion_source(&src, median_out, max_out, progress, ctx);
    // The source was opened here, so it is closed here whatever the probe returned.
    frame_source_close(&src);
    return r;
}
