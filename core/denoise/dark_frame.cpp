#include "core/denoise/dark_frame.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/denoise/denoise.h"
#include "core/denoise/read_through.h"
#include "core/denoise/small_sort.h"
#include "core/denoise/temporal_filter.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/log_sink.h"

u16 *dark_frame_load_source(FrameSource *src, const char *path, std::int32_t width,
                            std::int32_t height) {
    if (!src || width <= 0 || height <= 0) return nullptr;
    if (src->width != static_cast<std::uint32_t>(width) ||
        src->height != static_cast<std::uint32_t>(height)) {
        CG_LOG_ERROR("dark_frame: dimension mismatch — expected %dx%d, got %dx%d", width, height,
                     static_cast<int>(src->width), static_cast<int>(src->height));
        return nullptr;
    }
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::uint32_t frames = std::max<std::uint32_t>(src->frame_count, 1);
    std::vector<u16> frame;
    // 64-bit sums: a long dark clip cannot overflow them.
    std::vector<std::uint64_t> sum;
    try {
        frame.resize(n);
        sum.assign(n, 0);
    } catch (const std::exception &) {
        return nullptr;
    }
    std::uint32_t k = 0;
    for (; k < frames; ++k) {
        if (frame_source_read(src, frame.data()) != 0) break;
        for (std::size_t i = 0; i < n; ++i) sum[i] += frame[i];
    }
    if (k == 0) return nullptr;
    u16 *dark = static_cast<u16 *>(std::malloc(n * sizeof(u16)));
    if (!dark) return nullptr;
    for (std::size_t i = 0; i < n; ++i) dark[i] = static_cast<u16>(sum[i] / k);
    CG_LOG_INFO("dark_frame: averaged %d frames from '%s'", static_cast<int>(k), path ? path : "");
    return dark;
}

u16 *dark_frame_load(const char *path, std::int32_t width, std::int32_t height) {
    FrameSource src{};
    if (!path || frame_source_open(&src, path) != 0) {
        CG_LOG_ERROR("dark_frame: cannot open '%s'", path ? path : "");
        return nullptr;
    }
    u16 *dark = dark_frame_load_source(&src, path, width, height);
    frame_source_close(&src);
    return dark;
}

namespace {

// The frames the estimate looks at: up to 30, evenly spaced over the clip.
std::vector<std::int64_t> sampled_frames(std::int64_t frame_count) {
    const std::int64_t frames = std::max<std::int64_t>(std::min<std::int64_t>(frame_count, 30), 1);
    const std::int64_t step = frame_count / frames >= 2 ? frame_count / frames : 1;
    std::vector<std::int64_t> at(static_cast<std::size_t>(frames));
    for (std::int64_t j = 0; j < frames; ++j) at[static_cast<std::size_t>(j)] = j * step;
    return at;
}

// Positions src on frame `target` (at or after *next): a seek where the
// source can, else reading the frames before it.
bool reach(FrameSource *src, std::int64_t target, std::int64_t *next, u16 *buf) {
    if (target == *next) return true;
    if (frame_source_seek(src, static_cast<std::uint32_t>(target)) == 0) {
        *next = target;
        return true;
    }
    return read_through(src, target - 1, next, buf);
}

// Reads frames at[0..n) of src, whose next frame is *next, into `frame` and
// hands each to take; stops at the first that cannot be read. Returns the
// frames taken.
template <typename Take>
std::int64_t read_sampled(FrameSource *src, const std::int64_t *at, std::size_t n,
                          std::int64_t next, u16 *frame, Take &&take) {
    std::int64_t used = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!reach(src, at[j], &next, frame) || frame_source_read(src, frame) != 0) break;
        ++next;
        take(frame);
        ++used;
    }
    return used;
}

void lower(u16 *minimum, const u16 *frame, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) minimum[i] = std::min(minimum[i], frame[i]);
}

// The darkest of the same-colour samples of `img` around (x, y), the sample
// itself included.
int same_colour_floor(const u16 *img, int w, int h, int x, int y) {
    u16 around[9];
    const int k = same_colour_around(img, w, h, x, y, true, around);
    return *std::min_element(around, around + k);
}

// A sensor defect is one sample: a lens spreads even the smallest point of
// light over its neighbours of other colours, so a sample whose direct
// neighbours rise above the darkest of their own colour nearby as well (an
// eighth of its excess will do: the faint rim of a star) belongs to a detail
// of the picture, however small, or to the edge of one.
bool stands_alone(const u16 *img, int w, int h, int x, int y, int excess) {
    for (int dy = -1; dy <= 1; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= h) continue;
        for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx;
            if ((dx == 0 && dy == 0) || xx < 0 || xx >= w) continue;
            const int v = img[static_cast<std::size_t>(yy) * static_cast<std::size_t>(w) + xx];
            if (8 * (v - same_colour_floor(img, w, h, xx, yy)) >= excess) return false;
        }
    }
    return true;
}

// The hot-pixel map from the per-pixel minimum; returns how many were found.
// `noise`: the clip's noise level. The minimum of noisy frames scatters with
// it, and in a dark area of a noisy clip single samples stand well above
// their neighbours' minimum by chance: an excess must be far beyond it.
std::uint32_t hot_pixels_of_minimum(const std::vector<u16> &minimum, std::int32_t w, std::int32_t h,
                                    float noise, u16 *map) {
    const std::size_t ws = static_cast<std::size_t>(w);
    const int least = std::max(200, static_cast<int>(std::min(4.0f * noise, 65535.0f)));
    return tbb::parallel_reduce(
        tbb::blocked_range<int>(0, h, 16), std::uint32_t{0},
        [&](const tbb::blocked_range<int> &r, std::uint32_t acc) {
            for (int y = r.begin(); y < r.end(); ++y) {
                for (int x = 0; x < w; ++x) {
                    const int v = minimum[y * ws + x];
                    map[y * ws + x] = 0;
                    u16 around[9];
                    const int k = same_colour_around(minimum.data(), w, h, x, y, true, around);
                    // The median is at least the smallest: most pixels are
                    // told apart from a hot one without sorting.
                    const int lo = *std::min_element(around, around + k);
                    if (v < 501 || v <= lo + least || v <= 3 * lo) continue;
                    small_sort_u16(around, k);
                    const int m = around[k / 2];
                    if (v > m + least && v > 3 * m &&
                        stands_alone(minimum.data(), w, h, x, y, v - m)) {
                        map[y * ws + x] = static_cast<u16>(v - m);
                        ++acc;
                    }
                }
            }
            return acc;
        },
        [](std::uint32_t a, std::uint32_t b) { return a + b; });
}

std::int32_t finish_estimate(const std::vector<u16> &minimum, std::int32_t w, std::int32_t h,
                             float noise, std::int64_t used, u16 *map, std::uint32_t *count) {
    const std::uint32_t hot = hot_pixels_of_minimum(minimum, w, h, noise, map);
    CG_LOG_INFO("dark_frame: auto-estimated from %d frames, found %d hot pixels",
                static_cast<int>(used), static_cast<int>(hot));
    if (count) *count = hot;
    return 0;
}

// At most this many readers decode the sampled frames side by side.
constexpr int kMaxReaders = 4;

}  // namespace

std::int32_t dark_frame_auto_estimate_source(FrameSource *src, u16 *map, std::uint32_t *count) {
    if (!src || !map) return DENOISE_ERR_INPUT;
    DarkFrameEstimate estimate;
    if (const std::int32_t rc = estimate.read_source(src, nullptr, 0, 0); rc != 0) return rc;
    return estimate.finish(map, count);
}

std::int32_t dark_frame_auto_estimate(const char *path, u16 *map, std::uint32_t *count) {
    DarkFrameEstimate estimate;
    if (const std::int32_t rc = estimate.read(path, 0, 0); rc != 0) return rc;
    return estimate.finish(map, count);
}

std::int32_t DarkFrameEstimate::read(const char *path, std::int64_t from, std::int64_t to) {
    FrameSource src{};
    if (!path || frame_source_open(&src, path) != 0) return DENOISE_ERR_INPUT;
    const std::int32_t rc = read_source(&src, path, from, to);
    frame_source_close(&src);
    return rc;
}

std::int32_t DarkFrameEstimate::read_source(FrameSource *src, const char *path, std::int64_t from,
                                            std::int64_t to) {
    width_ = static_cast<std::int32_t>(src->width);
    height_ = static_cast<std::int32_t>(src->height);
    sampled_ = sampled_frames(src->frame_count);
    from_ = from;
    to_ = to;
    std::vector<std::int64_t> at;
    for (std::int64_t f : sampled_)
        if (f < from || f >= to) at.push_back(f);
    const int readers = std::min<int>({kMaxReaders, std::max(1, tbb::info::default_concurrency()),
                                       static_cast<int>(at.size() / 2)});
    const std::size_t n = static_cast<std::size_t>(src->width) * src->height;
    // Each reader takes an even share of the sampled frames with a source of
    // its own and lowers the shared minimum frame by frame, so the memory is
    // one frame per reader besides the minimum. A source that reads only in
    // order gains nothing from more readers: each would decode every frame
    // before its share.
    const int shares = path && src->seek && readers >= 2 ? readers : 1;
    std::vector<std::vector<u16>> frames(static_cast<std::size_t>(shares));
    try {
        minimum_.assign(n, 0xFFFF);
        for (auto &f : frames) f.resize(n);
    } catch (const std::exception &) {
        return DENOISE_ERR_INPUT;
    }
    std::mutex lowering;
    std::vector<std::int64_t> used(static_cast<std::size_t>(shares), 0);
    const auto share = [&](int t, FrameSource *s) {
        const std::size_t a = at.size() * static_cast<std::size_t>(t) / shares;
        const std::size_t b = at.size() * static_cast<std::size_t>(t + 1) / shares;
        used[static_cast<std::size_t>(t)] =
            read_sampled(s, at.data() + a, b - a, 0, frames[static_cast<std::size_t>(t)].data(),
                         [&](const u16 *f) {
                             std::lock_guard lock(lowering);
                             lower(minimum_.data(), f, n);
                             measure_noise(f);
                         });
    };
    const auto own_share = [&](int t) {
        FrameSource s{};
        if (frame_source_open(&s, path) != 0) return;
        share(t, &s);
        frame_source_close(&s);
    };
    std::vector<std::thread> pool;
    std::vector<int> unstarted;  // shares whose thread the system could not start
    for (int t = 1; t < shares; ++t) {
        try {
            pool.emplace_back(own_share, t);
        } catch (const std::system_error &) {
            unstarted.push_back(t);
        }
    }
    share(0, src);
    for (int t : unstarted) own_share(t);
    for (auto &t : pool) t.join();
    for (std::int64_t u : used) used_ += u;
    // The first reader's share starts at the first sampled frame unless that
    // one is the caller's.
    if (!at.empty() && at[0] == sampled_[0] && used[0] > 0) first_read_ = true;
    return 0;
}

void DarkFrameEstimate::measure_noise(const u16 *frame) {
    if (noise_ < 0.0f) noise_ = std::max(estimate_noise_sigma(frame, width_, height_), 0.0f);
}

bool DarkFrameEstimate::wants(std::int64_t index) const {
    return index >= from_ && index < to_ &&
           std::binary_search(sampled_.begin(), sampled_.end(), index);
}

void DarkFrameEstimate::take(std::int64_t index, const u16 *frame) {
    if (!frame || !wants(index)) return;
    lower(minimum_.data(), frame, minimum_.size());
    measure_noise(frame);
    ++used_;
    if (index == sampled_[0]) first_read_ = true;
}

std::int32_t DarkFrameEstimate::finish(u16 *map, std::uint32_t *count) const {
    // As with one reader, the first frame must be readable.
    if (!first_read_ || !map) return DENOISE_ERR_INPUT;
    return finish_estimate(minimum_, width_, height_, noise_, used_, map, count);
}

std::vector<EstimatedHot> estimated_hot_list(const u16 *map, std::size_t samples) {
    std::vector<EstimatedHot> hot;
    for (std::size_t i = 0; map && i < samples; ++i)
        if (map[i]) hot.push_back({i, map[i]});
    return hot;
}

void estimated_hot_repair(u16 *frame, std::int32_t width, std::int32_t height,
                          const std::vector<EstimatedHot> &hot) {
    if (!frame || width <= 0 || height <= 0) return;
    const std::size_t ws = static_cast<std::size_t>(width);
    for (const EstimatedHot &p : hot) {
        if (p.at >= ws * static_cast<std::size_t>(height)) continue;
        const int x = static_cast<int>(p.at % ws), y = static_cast<int>(p.at / ws);
        u16 around[9];
        const int k = same_colour_around(frame, width, height, x, y, false, around);
        if (k == 0) continue;
        small_sort_u16(around, k);
        const int median = sorted_middle(around, k);
        const int above = std::max(static_cast<int>(frame[p.at]) - median, 0);
        frame[p.at] = static_cast<u16>(frame[p.at] - std::min<int>(p.excess, above));
    }
}

void dark_frame_subtract(u16 *frame, const u16 *dark, std::int32_t width, std::int32_t height) {
    if (!frame || !dark || width <= 0 || height <= 0) return;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t d = static_cast<std::int32_t>(frame[i]) - dark[i];
        frame[i] = static_cast<u16>(d > 16 ? d : 16);
    }
}
