#include "platform/vision.h"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// DIS builds an image pyramid with patches of 12 pixels at its medium preset;
// below this size it has nothing to match.
constexpr int kMinSide = 16;

// What one thread keeps between calls: its DIS object (which holds per-call
// state and is not re-entrant) and the 8-bit images of the last size, so a
// run does not map and fault in fresh pages for them at every pair.
struct ThreadState {
    cv::Ptr<cv::DISOpticalFlow> dis;
    cv::Mat i0, i1;
    std::vector<std::uint8_t> lut = std::vector<std::uint8_t>(65536);
};

ThreadState &thread_state() {
    thread_local ThreadState s = [] {
        ThreadState t;
        t.dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
        return t;
    }();
    return s;
}

// sqrt(v) for every 16-bit sample, worked out once.
const std::vector<double> &sqrt_table() {
    static const std::vector<double> t = [] {
        std::vector<double> v(65536);
        for (int i = 0; i < 65536; ++i) v[i] = std::sqrt(static_cast<double>(i));
        return v;
    }();
    return t;
}

// One curve for both images, so that the two frames keep their relative
// brightness: square root (which evens out shot noise across the range), then
// a stretch of the robust range of both images together to 0..255.
void shared_curve(const std::uint16_t *a, const std::uint16_t *b, std::size_t n,
                  std::uint8_t *lut) {
    std::array<std::uint32_t, 4096> hist{};
    for (std::size_t i = 0; i < n; ++i) {
        hist[a[i] >> 4]++;
        hist[b[i] >> 4]++;
    }
    const std::uint64_t total = 2 * static_cast<std::uint64_t>(n);
    const std::uint64_t tail = total / 1000;
    int lo = 0, hi = 4095;
    for (std::uint64_t acc = 0; lo < 4095; ++lo) {
        acc += hist[lo];
        if (acc > tail) break;
    }
    for (std::uint64_t acc = 0; hi > 0; --hi) {
        acc += hist[hi];
        if (acc > tail) break;
    }
    const double slo = std::sqrt(lo * 16.0);
    const double shi = std::sqrt(hi * 16.0 + 15.0);
    const double scale = shi > slo ? 255.0 / (shi - slo) : 0.0;
    const std::vector<double> &sq = sqrt_table();
    for (int v = 0; v < 65536; ++v) {
        const double s = (sq[v] - slo) * scale;
        lut[v] = static_cast<std::uint8_t>(std::clamp(std::lround(s), 0L, 255L));
    }
}

}  // namespace

std::int32_t vision_optical_flow(const std::uint16_t *from, const std::uint16_t *to,
                                 std::int32_t width, std::int32_t height, float *flow_x,
                                 float *flow_y) {
    if (!flow_x || !flow_y || width <= 0 || height <= 0) return -1;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (!from || !to || width < kMinSide || height < kMinSide) {
        std::memset(flow_x, 0, n * sizeof(float));
        std::memset(flow_y, 0, n * sizeof(float));
        return -1;
    }
    try {
        ThreadState &ts = thread_state();
        shared_curve(from, to, n, ts.lut.data());
        ts.i0.create(height, width, CV_8UC1);
        ts.i1.create(height, width, CV_8UC1);
        const std::uint8_t *lut = ts.lut.data();
        for (std::size_t i = 0; i < n; ++i) {
            ts.i0.data[i] = lut[from[i]];
            ts.i1.data[i] = lut[to[i]];
        }
        // A flow matrix of the right size would be taken as the starting
        // flow, so every pair gets a new one.
        cv::Mat flow;
        ts.dis->calc(ts.i0, ts.i1, flow);
        if (flow.type() != CV_32FC2 || flow.rows != height || flow.cols != width) {
            std::memset(flow_x, 0, n * sizeof(float));
            std::memset(flow_y, 0, n * sizeof(float));
            return -1;
        }
        for (int y = 0; y < height; ++y) {
            const float *row = flow.ptr<float>(y);
            float *fx = flow_x + static_cast<std::size_t>(y) * width;
            float *fy = flow_y + static_cast<std::size_t>(y) * width;
            for (int x = 0; x < width; ++x) {
                fx[x] = row[2 * x];
                fy[x] = row[2 * x + 1];
            }
        }
        return 0;
    } catch (const std::exception &e) {
        // cv::Exception derives from std::exception.
        std::fprintf(stderr, "Vision OF error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Vision OF error: unknown\n");
    }
    std::memset(flow_x, 0, n * sizeof(float));
    std::memset(flow_y, 0, n * sizeof(float));
    return -1;
}
