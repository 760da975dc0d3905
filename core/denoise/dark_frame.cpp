#include "core/denoise/dark_frame.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/denoise/denoise.h"
#include "core/denoise/read_through.h"
#include "core/denoise/small_sort.h"
#include "core/formats/frame_source.h"

u16 *dark_frame_load_source(FrameSource *src, const char *path, std::int32_t width,
                            std::int32_t height) {
    if (!src || width <= 0 || height <= 0) return nullptr;
    if (src->width != static_cast<std::uint32_t>(width) ||
        src->height != static_cast<std::uint32_t>(height)) {
        std::fprintf(stderr, "dark_frame: dimension mismatch — expected %dx%d, got %dx%d\n", width,
                     height, static_cast<int>(src->width), static_cast<int>(src->height));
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
    std::fprintf(stderr, "dark_frame: averaged %d frames from '%s'\n", static_cast<int>(k),
                 path ? path : "");
    return dark;
}

u16 *dark_frame_load(const char *path, std::int32_t width, std::int32_t height) {
    FrameSource src{};
    if (!path || frame_source_open(&src, path) != 0) {
        std::fprintf(stderr, "dark_frame: cannot open '%s'\n", path ? path : "");
        return nullptr;
    }
    u16 *dark = dark_frame_load_source(&src, path, width, height);
    frame_source_close(&src);
    return dark;
}

std::int32_t dark_frame_auto_estimate_source(FrameSource *src, u16 *map, std::uint32_t *count) {
    if (!src || !map) return DENOISE_ERR_INPUT;
    const std::int32_t w = static_cast<std::int32_t>(src->width);
    const std::int32_t h = static_cast<std::int32_t>(src->height);
    const std::size_t n = static_cast<std::size_t>(src->width) * src->height;
    const std::int64_t frame_count = src->frame_count;
    const std::int64_t frames = std::max<std::int64_t>(std::min<std::int64_t>(frame_count, 30), 1);
    const std::int64_t step = frame_count / frames >= 2 ? frame_count / frames : 1;
    std::vector<u16> minimum, frame;
    try {
        minimum.resize(n);
        frame.resize(n);
    } catch (const std::exception &) {
        return DENOISE_ERR_INPUT;
    }
    if (frame_source_read(src, minimum.data()) != 0) return DENOISE_ERR_INPUT;
    std::int64_t used = 1, next = 1;
    for (std::int64_t j = 1; j < frames; ++j) {
        if (!read_through(src, j * step, &next, frame.data())) break;
        for (std::size_t i = 0; i < n; ++i) minimum[i] = std::min(minimum[i], frame[i]);
        ++used;
    }
    const std::size_t ws = static_cast<std::size_t>(w);
    const std::uint32_t hot = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, h, 16), std::uint32_t{0},
        [&](const tbb::blocked_range<int> &r, std::uint32_t acc) {
            for (int y = r.begin(); y < r.end(); ++y) {
                for (int x = 0; x < w; ++x) {
                    u16 around[9];
                    int k = 0;
                    for (int dy = -2; dy <= 2; dy += 2) {
                        const int yy = y + dy;
                        if (yy < 0 || yy >= h) continue;
                        for (int dx = -2; dx <= 2; dx += 2) {
                            const int xx = x + dx;
                            if (xx < 0 || xx >= w) continue;
                            around[k++] = minimum[yy * ws + xx];
                        }
                    }
                    small_sort_u16(around, k);
                    const int m = around[k / 2];
                    const int v = minimum[y * ws + x];
                    if (v > m + 200 && v >= 501 && v > 3 * m) {
                        map[y * ws + x] = static_cast<u16>(v - m);
                        ++acc;
                    } else {
                        map[y * ws + x] = 0;
                    }
                }
            }
            return acc;
        },
        [](std::uint32_t a, std::uint32_t b) { return a + b; });
    std::fprintf(stderr, "dark_frame: auto-estimated from %d frames, found %d hot pixels\n",
                 static_cast<int>(used), static_cast<int>(hot));
    if (count) *count = hot;
    return 0;
}

std::int32_t dark_frame_auto_estimate(const char *path, u16 *map, std::uint32_t *count) {
    FrameSource src{};
    if (!path || frame_source_open(&src, path) != 0) return DENOISE_ERR_INPUT;
    const std::int32_t r = dark_frame_auto_estimate_source(&src, map, count);
    frame_source_close(&src);
    return r;
}

void dark_frame_subtract(u16 *frame, const u16 *dark, std::int32_t width, std::int32_t height) {
    if (!frame || !dark || width <= 0 || height <= 0) return;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t d = static_cast<std::int32_t>(frame[i]) - dark[i];
        frame[i] = static_cast<u16>(d > 16 ? d : 16);
    }
}
