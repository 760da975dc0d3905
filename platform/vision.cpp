#include "platform/vision.h"

#include "platform/flow/flow_select.h"
#include "platform/flow/patch_flow.h"

#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/big_buffer.h"
#include "platform/messages.h"

namespace {

// DIS builds an image pyramid with patches of 12 pixels at its medium preset;
// below this size it has nothing to match.
constexpr int kMinSide = 16;

// Serves a flow matrix from memory kept between calls. DIS takes a flow
// matrix of the right size as its starting flow, so each pair must hand it an
// empty one; with this allocator the empty matrix's memory is the last
// pair's, not 4 MB (1080p) mapped and faulted in afresh. A second matrix while
// the kept memory is lent out gets ordinary memory.
class KeptFlowAllocator : public cv::MatAllocator {
  public:
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data0, size_t *step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        if (data0 || lent_)
            return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data0, step, flags,
                                                        usage);
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) step[i] = total;
            total *= static_cast<std::size_t>(sizes[i]);
        }
        if (kept_.size() < total) {
            kept_ = big_buffer::Vector<unsigned char>();
            kept_.resize(total);
        }
        auto *u = new cv::UMatData(this);
        u->data = u->origdata = kept_.data();
        u->size = total;
        lent_ = true;
        return u;
    }
    bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return u != nullptr;
    }
    void deallocate(cv::UMatData *u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        lent_ = false;
        delete u;
    }

  private:
    mutable big_buffer::Vector<unsigned char> kept_;
    mutable bool lent_ = false;
};

// What one flow calculation holds: its DIS object (per-call state, not
// re-entrant) and the 8-bit images of the last size, kept between calls so a
// run does not map and fault in fresh pages for them at every pair.
struct FlowState {
    cv::Ptr<cv::DISOpticalFlow> dis;
    int width = 0, height = 0;  // what dis last worked on
    cv::Mat i0, i1;
    KeptFlowAllocator flow_memory;
    std::vector<std::uint8_t> lut = std::vector<std::uint8_t>(65536);
};

// A DIS object holds about this many bytes per pixel of its images (its
// pyramids, patch sums and refinement planes): some 110 MB for the
// half-resolution green image of a 4096 x 2160 frame.
constexpr std::size_t kBytesPerPixel = 52;
// What the flow calculations of a run may hold together.
constexpr std::size_t kMemoryBudget = std::size_t{480} << 20;
// Our flow, measured on the heap: each pair running holds its thread's
// target pyramid, flow planes and mapped target, about 10.2 bytes per pixel
// (some 23 MB at 2048 x 1080), for as long as the thread lives; each prepared
// reference (its pyramid, gradients, patch sums and the source it is keyed
// by) about 7.2, and the cache keeps a few of those whatever the number of
// pairs. Their budget lets 4 pairs run at once on a 4096 x 2160 frame's
// half-resolution images (6 took such a run, with the flows of two frames in
// flight, to the edge of 2 GB), and one per core at 1920 x 1080.
constexpr std::size_t kPairBytesPerPixel = 12;
constexpr std::size_t kReferenceBytesPerPixel = 8;
constexpr std::size_t kReferencesKept = 4;
constexpr std::size_t kFlowBudget = std::size_t{192} << 20;

int concurrency_for(std::size_t pixels) {
    const std::size_t per = std::max<std::size_t>(pixels * kBytesPerPixel, 1);
    const std::size_t fit = kMemoryBudget / per;
    const auto cores = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
    return static_cast<int>(std::clamp<std::size_t>(fit, 2, cores));
}

// The states, shared by every thread: as many exist as calculations ever
// ran at once, and no more than the budget allows for the image size; a
// caller beyond that waits for one to come free.
class FlowStates {
  public:
    FlowState *acquire(std::size_t pixels) {
        std::unique_lock lock(mutex_);
        const std::size_t limit = static_cast<std::size_t>(concurrency_for(pixels));
        for (;;) {
            if (!free_.empty()) {
                FlowState *s = free_.back();
                free_.pop_back();
                return s;
            }
            if (all_.size() < limit) break;
            freed_.wait(lock);
        }
        all_.push_back(std::make_unique<FlowState>());
        return all_.back().get();
    }
    void release(FlowState *s) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(s);
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<FlowState>> all_;
    std::vector<FlowState *> free_;
};

FlowStates &flow_states() {
    static FlowStates states;
    return states;
}

struct Lease {
    FlowState *state;
    std::size_t pixels;
    explicit Lease(std::size_t n) : state(flow_states().acquire(n)), pixels(n) {}
    ~Lease() { flow_states().release(state); }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
};

// sqrt(v) for every 16-bit sample, worked out once.
const std::vector<double> &sqrt_table() {
    static const std::vector<double> t = [] {
        std::vector<double> v(65536);
        for (int i = 0; i < 65536; ++i) v[i] = std::sqrt(static_cast<double>(i));
        return v;
    }();
    return t;
}

// The square-root curve stretched over a robust range: what it maps v to is
// (sqrt(v) - *low) * *scale, clamped to 0..255. The range leaves out a
// thousandth of the samples at either end of the histogram (of the top 12
// bits of every sample of the images counted).
void robust_sqrt_range(const std::array<std::uint32_t, 4096> &hist, std::uint64_t total,
                       double *low, double *scale) {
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
    *low = slo;
    *scale = shi > slo ? 255.0 / (shi - slo) : 0.0;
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
    double slo, scale;
    robust_sqrt_range(hist, 2 * static_cast<std::uint64_t>(n), &slo, &scale);
    const std::vector<double> &sq = sqrt_table();
    for (int v = 0; v < 65536; ++v) {
        const double s = (sq[v] - slo) * scale;
        lut[v] = static_cast<std::uint8_t>(std::clamp(std::lround(s), 0L, 255L));
    }
}

// The curve of a window: the same, over the robust range of the reference
// image alone, so that every image it is matched against maps through the
// same curve and the reference's preparation serves them all.
void reference_curve(const std::uint16_t *a, std::size_t n, float *lut) {
    std::array<std::uint32_t, 4096> hist{};
    for (std::size_t i = 0; i < n; ++i) hist[a[i] >> 4]++;
    double slo, scale;
    robust_sqrt_range(hist, n, &slo, &scale);
    const std::vector<double> &sq = sqrt_table();
    for (int v = 0; v < 65536; ++v)
        lut[v] = static_cast<float>(std::clamp((sq[v] - slo) * scale, 0.0, 255.0));
}

// A prepared reference image and the curve its targets are mapped through.
struct Prepared {
    std::vector<float> lut;
    std::shared_ptr<const patch_flow::FlowReference> ref;
};

// The last few references: a window's pairs share one, and they run at the
// same time on several threads, so the first caller prepares it and the
// others wait for it.
class ReferenceCache {
  public:
    std::shared_ptr<const Prepared> get(const std::uint16_t *image, int width, int height) {
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        std::promise<std::shared_ptr<const Prepared>> made;
        std::shared_future<std::shared_ptr<const Prepared>> found;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->width == width && it->height == height &&
                    std::memcmp(it->source.data(), image, n * sizeof(std::uint16_t)) == 0) {
                    entries_.splice(entries_.begin(), entries_, it);
                    found = it->ready;
                    break;
                }
            }
            if (!found.valid()) {
                Entry e;
                e.source.assign(image, image + n);
                e.width = width;
                e.height = height;
                e.ready = made.get_future().share();
                entries_.push_front(std::move(e));
                while (entries_.size() > kEntries) entries_.pop_back();
            }
        }
        if (found.valid()) return found.get();
        try {
            auto p = std::make_shared<Prepared>();
            p->lut.resize(65536);
            reference_curve(image, n, p->lut.data());
            std::vector<float> mapped(n);
            for (std::size_t i = 0; i < n; ++i) mapped[i] = p->lut[image[i]];
            // Isolated: while its threads wait inside, this thread must not
            // take up another pair of the caller's that would wait for this
            // very reference.
            tbb::this_task_arena::isolate(
                [&] { p->ref = patch_flow::flow_reference(mapped.data(), width, height); });
            made.set_value(p);
            return p;
        } catch (...) {
            made.set_exception(std::current_exception());
            drop(image, width, height);
            throw;
        }
    }

  private:
    static constexpr std::size_t kEntries = kReferencesKept;
    // Keyed by the 16-bit samples themselves: a ring slot's pointer is
    // reused for other frames.
    struct Entry {
        std::vector<std::uint16_t> source;
        int width = 0, height = 0;
        std::shared_future<std::shared_ptr<const Prepared>> ready;
    };
    void drop(const std::uint16_t *image, int width, int height) {
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        std::lock_guard lock(mutex_);
        entries_.remove_if([&](const Entry &e) {
            return e.width == width && e.height == height &&
                   std::memcmp(e.source.data(), image, n * sizeof(std::uint16_t)) == 0;
        });
    }
    std::mutex mutex_;
    std::list<Entry> entries_;
};

ReferenceCache &reference_cache() {
    static ReferenceCache cache;
    return cache;
}

void zero_flow(float *fx, float *fy, std::size_t n) {
    std::memset(fx, 0, n * sizeof(float));
    std::memset(fy, 0, n * sizeof(float));
}

}  // namespace

std::int32_t vision_flow_concurrency(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return 1;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t kept = pixels * kReferenceBytesPerPixel * kReferencesKept;
    const std::size_t per = std::max<std::size_t>(pixels * kPairBytesPerPixel, 1);
    const std::size_t fit = kFlowBudget > kept ? (kFlowBudget - kept) / per : 0;
    const auto cores = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
    return static_cast<std::int32_t>(std::clamp<std::size_t>(fit, 1, cores));
}

std::int32_t vision_optical_flow_opencv(const std::uint16_t *from, const std::uint16_t *to,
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
        Lease lease(n);
        FlowState &ts = *lease.state;
        // A DIS object that worked on another size keeps some of that work in
        // its buffers and lets it colour its next flow: a new one starts clean,
        // so a pair's flow does not depend on what ran before it.
        if (!ts.dis || ts.width != width || ts.height != height) {
            ts.dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
            ts.width = width;
            ts.height = height;
        }
        shared_curve(from, to, n, ts.lut.data());
        ts.i0.create(height, width, CV_8UC1);
        ts.i1.create(height, width, CV_8UC1);
        const std::uint8_t *lut = ts.lut.data();
        for (std::size_t i = 0; i < n; ++i) {
            ts.i0.data[i] = lut[from[i]];
            ts.i1.data[i] = lut[to[i]];
        }
        // A flow matrix of the right size would be taken as the starting
        // flow, so every pair gets a new, empty one (on kept memory).
        cv::Mat flow;
        flow.allocator = &ts.flow_memory;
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
        PLATFORM_LOG_WARNING("Vision OF error: %s", e.what());
    } catch (...) {
        PLATFORM_LOG_WARNING("Vision OF error: unknown");
    }
    std::memset(flow_x, 0, n * sizeof(float));
    std::memset(flow_y, 0, n * sizeof(float));
    return -1;
}

std::int32_t vision_optical_flow(const std::uint16_t *from, const std::uint16_t *to,
                                 std::int32_t width, std::int32_t height, float *flow_x,
                                 float *flow_y) {
    if (!flow_x || !flow_y || width <= 0 || height <= 0) return -1;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (!from || !to || width < patch_flow::kMinSide || height < patch_flow::kMinSide) {
        zero_flow(flow_x, flow_y, n);
        return -1;
    }
    try {
        const std::shared_ptr<const Prepared> p = reference_cache().get(from, width, height);
        if (!p->ref) {
            zero_flow(flow_x, flow_y, n);
            return -1;
        }
        // Isolated, since this thread's buffers serve one flow at a time: a
        // thread waiting inside must not start another pair of the caller's.
        tbb::this_task_arena::isolate([&] {
            thread_local std::vector<float> mapped;
            mapped.resize(n);
            const float *lut = p->lut.data();
            for (std::size_t i = 0; i < n; ++i) mapped[i] = lut[to[i]];
            patch_flow::flow_to(*p->ref, mapped.data(), flow_x, flow_y);
            patch_flow::select_global_motion(from, lut, mapped.data(), width, height, flow_x,
                                             flow_y);
        });
        return 0;
    } catch (const std::exception &e) {
        PLATFORM_LOG_WARNING("Vision OF error: %s", e.what());
    } catch (...) {
        PLATFORM_LOG_WARNING("Vision OF error: unknown");
    }
    zero_flow(flow_x, flow_y, n);
    return -1;
}
