#include "accel/postfilter/mps_postfilter.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "accel/kernels/kernel_library.h"
#include "accel/kernels/kernel_params.h"
#include "accel/postfilter/postfilter_graphs.h"
#include "accel/weights/weight_loader.h"
#include "platform/resources.h"

namespace {

constexpr std::int64_t kCore = 128;
constexpr std::int64_t kHalo = 8;
// Share of the new prediction in the smoothed one.
constexpr float kSmoothing = 0.85f;

std::int64_t round_up(std::int64_t v, std::int64_t m) {
    return (v + m - 1) / m * m;
}

std::mutex &shared_mutex() {
    static std::mutex m;
    return m;
}
bool g_decided = false;
MPSPostFilter *g_shared = nullptr;

}  // namespace

namespace {

std::vector<PostfilterTile> cores_with_halo(std::int64_t cnnW, std::int64_t cnnH, std::int64_t core,
                                            std::int64_t halo) {
    std::vector<PostfilterTile> tiles;
    for (std::int64_t y0 = 0; y0 < cnnH; y0 += core)
        for (std::int64_t x0 = 0; x0 < cnnW; x0 += core) {
            const std::int64_t x1 = std::min(x0 + core, cnnW), y1 = std::min(y0 + core, cnnH);
            tiles.push_back({x0, x1, y0, y1, std::max<std::int64_t>(x0 - halo, 0),
                             std::min(x1 + halo, cnnW), std::max<std::int64_t>(y0 - halo, 0),
                             std::min(y1 + halo, cnnH)});
        }
    return tiles;
}

}  // namespace

std::vector<PostfilterTile> postfilter_tiles(std::int64_t cnnW, std::int64_t cnnH,
                                             std::int64_t halo) {
    return cores_with_halo(cnnW, cnnH, kCore, halo);
}

namespace {

// Float bits as an unsigned key in the floats' order (negatives reversed
// below the positives).
std::uint32_t order_key(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float from_order_key(std::uint32_t k) {
    const std::uint32_t b = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The key at position k (from 0) in the order of key(0) ... key(n - 1): a
// radix select, 11 + 11 + 10 bits. The first level makes the keys into
// `keys`; each level counts its bits in parallel chunks and gathers the keys
// of the chosen bucket into the other buffer, so the later levels see only
// those. Both buffers are overwritten. Returns nothing when a key stands for
// an infinity or a NaN.
template <class Key>
std::optional<std::uint32_t> kth_smallest_key(std::size_t n, std::size_t k, const Key &key,
                                              std::uint32_t *keys, std::uint32_t *other) {
    constexpr int kShifts[] = {21, 10, 0}, kBits[] = {11, 11, 10};
    std::uint32_t prefix = 0;
    for (int level = 0; level < 3; ++level) {
        const int shift = kShifts[level];
        const std::uint32_t buckets = 1u << kBits[level];
        const std::size_t chunks = std::clamp<std::size_t>(n >> 14, 1, 64);
        const auto chunk_begin = [&](std::size_t c) { return n * c / chunks; };
        std::vector<std::uint32_t> hist(chunks * buckets, 0);
        tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
            std::uint32_t *h = hist.data() + c * buckets;
            const std::size_t begin = chunk_begin(c), end = chunk_begin(c + 1);
            if (level == 0)
                for (std::size_t i = begin; i < end; ++i) keys[i] = key(i);
            for (std::size_t i = begin; i < end; ++i) ++h[(keys[i] >> shift) & (buckets - 1)];
        });
        std::vector<std::size_t> total(buckets, 0);
        for (std::size_t c = 0; c < chunks; ++c)
            for (std::uint32_t b = 0; b < buckets; ++b) total[b] += hist[c * buckets + b];
        // The top 11 bits of every infinity's and NaN's key, and of no
        // finite float's, are 0 to 3 (negative) or 2044 to 2047 (positive).
        if (level == 0 && (total[0] + total[1] + total[2] + total[3] + total[2044] + total[2045] +
                           total[2046] + total[2047]) != 0)
            return std::nullopt;
        std::uint32_t b = 0;
        while (b + 1 < buckets && k >= total[b]) k -= total[b++];
        prefix |= b << shift;
        if (level == 2) break;
        std::vector<std::size_t> at(chunks + 1, 0);
        for (std::size_t c = 0; c < chunks; ++c) at[c + 1] = at[c] + hist[c * buckets + b];
        tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
            std::size_t to = at[c];
            const std::size_t begin = chunk_begin(c), end = chunk_begin(c + 1);
            for (std::size_t i = begin; i < end; ++i)
                if (((keys[i] >> shift) & (buckets - 1)) == b) other[to++] = keys[i];
        });
        std::swap(keys, other);
        n = at[chunks];
    }
    return prefix;
}

}  // namespace

float postfilter_noise_level(const float *g1, const float *g2, std::size_t n,
                             std::vector<std::uint32_t> &scratch) {
    if (n == 0) return 0.0f;
    if (scratch.size() < 2 * n) scratch.resize(2 * n);
    std::uint32_t *keys = scratch.data(), *other = keys + n;
    // A NaN has no place in the order: the level is then not defined.
    const auto med = kth_smallest_key(
        n, n / 2, [&](std::size_t i) { return order_key(g1[i] - g2[i]); }, keys, other);
    if (!med) return 0.0f;
    const float m = from_order_key(*med);
    const auto mad = kth_smallest_key(
        n, n / 2, [&](std::size_t i) { return order_key(std::fabs((g1[i] - g2[i]) - m)); }, keys,
        other);
    if (!mad) return 0.0f;
    const float level = static_cast<float>(50.0 * 1.4826 * from_order_key(*mad) / std::sqrt(2.0));
    return std::isfinite(level) ? level : 0.0f;
}

bool MPSPostFilter::setUpDevice() {
    device = compute::default_device();
    if (!device) return false;
    queue = device->new_command_queue();
    if (!queue) return false;
    const compute::Library &lib = accel_kernel_library();
    extractPSO = lib.function("bayer_extract_downsample");
    blendPSO = lib.function("noise_subtract_blend_interleave");
    if (!extractPSO || !blendPSO) return false;
    maskedBlendPSO = lib.function("noise_subtract_blend_masked");
    return true;
}

std::unique_ptr<MPSPostFilter> MPSPostFilter::init(const ResourceFinder &find) {
    std::unique_ptr<MPSPostFilter> f(new MPSPostFilter());
    if (!f->setUpDevice()) return nullptr;
    // Each candidate must load, fit the buffers (at most 5 input planes, 4
    // noise planes; DnCNN one plane in and out) and build; otherwise the
    // next one is tried.
    auto take = [&](auto build, GraphType type, std::int64_t channels, int multiple) {
        try {
            auto g = std::make_unique<graph::Graph>();
            const graph::NodeId in = type == GraphType::dncnn
                                         ? g->placeholder("input", {-1, 1, -1, -1})
                                         : g->placeholder("input", {1, channels, -1, -1});
            const graph::NodeId out = build(*g, in);
            f->graph_ = std::move(g);
            f->inputPlaceholder = in;
            f->noiseOutput = out;
            f->graphType = type;
            f->inputChannels = channels;
            f->sizeMultiple = multiple;
            f->minimumSize = type == GraphType::dncnn ? 1 : std::max(multiple, 4);
            return true;
        } catch (const graph::Error &) {
            return false;
        } catch (const std::bad_alloc &) {
            return false;
        }
    };
    if (auto p = find("postfilter_restormer_weights")) {
        if (auto w = MPSWeightLoader::loadRestormer(*p);
            w && w->inChannels >= 1 && w->inChannels <= 5 && w->outChannels == 4 &&
            w->tensors.size() >= 167 && !w->tensors[165].shape.empty() &&
            w->tensors[165].shape[0] == 4 &&
            take(
                [&](graph::Graph &g, graph::NodeId in) {
                    return postfilter_graphs::buildRestormerGraph(g, in, w->inChannels, w->tensors);
                },
                GraphType::restormer, w->inChannels, postfilter_graphs::kRestormerSizeMultiple))
            return f;
    }
    if (auto p = find("postfilter_unet_weights")) {
        if (auto w = MPSWeightLoader::loadUNet(*p);
            w && w->inChannels >= 1 && w->inChannels <= 5 && w->outChannels == 4 &&
            take(
                [&](graph::Graph &g, graph::NodeId in) {
                    return postfilter_graphs::buildUNetGraph(g, in, w->version, w->numLevels,
                                                             w->layers);
                },
                GraphType::unet, w->inChannels,
                postfilter_graphs::unetSizeMultiple(w->version, w->numLevels)))
            return f;
    }
    if (auto p = find("postfilter_1ch_weights")) {
        if (auto w = MPSWeightLoader::loadDnCNN(*p);
            w && !w->layers.empty() && w->inChannels == 1 && w->layers.back().outChannels == 1 &&
            take(
                [&](graph::Graph &g, graph::NodeId in) {
                    return postfilter_graphs::buildDnCNNGraph(g, in, w->layers);
                },
                GraphType::dncnn, 1, 1)) {
            // DnCNN is meant to see whole planes; its tiles, kept so its
            // tensors stay small, see as far as its layers reach (one plane
            // pixel each), which gives what whole planes give, up to
            // rounding. A multiple of 4 keeps Winograd's blocks where they
            // fall on the whole plane.
            f->tileHalo = std::max<std::int64_t>(
                kHalo, round_up(static_cast<std::int64_t>(w->layers.size()), 4));
            return f;
        }
    }
    return nullptr;
}

std::unique_ptr<MPSPostFilter> MPSPostFilter::withGraph(std::unique_ptr<graph::Graph> g,
                                                        graph::NodeId input, graph::NodeId output,
                                                        GraphType type, std::int64_t inputChannels,
                                                        int sizeMultiple) {
    std::unique_ptr<MPSPostFilter> f(new MPSPostFilter());
    if (!f->setUpDevice()) return nullptr;
    f->graph_ = std::move(g);
    f->inputPlaceholder = input;
    f->noiseOutput = output;
    f->graphType = type;
    f->inputChannels = inputChannels;
    f->sizeMultiple = std::max(sizeMultiple, 1);
    f->minimumSize = type == GraphType::dncnn ? 1 : std::max(f->sizeMultiple, 4);
    return f;
}

MPSPostFilter *MPSPostFilter::shared() {
    std::lock_guard<std::mutex> lock(shared_mutex());
    if (!g_decided) {
        // Never torn down: it lives, with its queue thread, until the process ends.
        g_shared =
            init([](const std::string &name) { return resource_path(name, "bin"); }).release();
        g_decided = true;
    }
    return g_shared;
}

void mps_postfilter_test_reset_shared() {
    std::lock_guard<std::mutex> lock(shared_mutex());
    delete g_shared;
    g_shared = nullptr;
    g_decided = false;
}

void MPSPostFilter::ensureBuffers(std::int64_t width, std::int64_t height) {
    if (width == currentWidth && height == currentHeight) return;
    // Recorded first: a failed allocation is not retried for the same size.
    currentWidth = width;
    currentHeight = height;
    currentCnnW = width / 2;
    currentCnnH = height / 2;
    const std::size_t plane =
        static_cast<std::size_t>(currentCnnW) * static_cast<std::size_t>(currentCnnH);
    const std::size_t C = graphType == GraphType::dncnn ? 4 : 5;
    cnnInputBuf = device->new_buffer(C * plane * 4);
    cnnOutputBuf = device->new_buffer(4 * plane * 4);
    // The extract kernel writes four planes; process fills the fifth (the
    // noise level) for the 5-channel networks: nothing is left uninitialised.
    if (cnnInputBuf) std::memset(cnnInputBuf->contents(), 0, cnnInputBuf->length());
    if (cnnOutputBuf) std::memset(cnnOutputBuf->contents(), 0, cnnOutputBuf->length());
    prevNoiseValid = false;
}

bool MPSPostFilter::usesTiles(std::int64_t cnnW, std::int64_t cnnH) const {
    return cnnW > kCore || cnnH > kCore;
}

namespace {

// One row of a prediction's core, n values, to plane offset `at` of out.
void write_noise(const float *src, float *out, std::size_t at, std::size_t n,
                 const MPSPostFilter::Smoothing *smoothing) {
    if (!smoothing) {
        std::copy_n(src, n, out + at);
        return;
    }
    float *dst = out + at;
    for (std::size_t i = 0; i < n; ++i) {
        float v = std::isfinite(src[i]) ? src[i] : 0.0f;
        if (smoothing->mix) v = dst[i] + kSmoothing * (v - dst[i]);
        dst[i] = v;
    }
}

}  // namespace

bool MPSPostFilter::runTile(const float *planes, std::int64_t cnnW, std::int64_t cnnH,
                            const PostfilterTile &t, float *out, const Smoothing *smoothing) const {
    const std::int64_t w = t.hx1 - t.hx0, h = t.hy1 - t.hy0;
    const std::int64_t pw = std::max(round_up(w, sizeMultiple), std::int64_t{minimumSize});
    const std::int64_t ph = std::max(round_up(h, sizeMultiple), std::int64_t{minimumSize});
    const std::int64_t C = graphType == GraphType::dncnn ? 4 : inputChannels;
    const std::int64_t plane = cnnW * cnnH;
    const float *rect = planes + t.hy0 * cnnW + t.hx0;
    graph::Tensor noise;
    try {
        // Every value is written below.
        graph::Tensor in = graph::Tensor::uninitialized(graphType == GraphType::dncnn
                                                            ? graph::Shape{4, 1, ph, pw}
                                                            : graph::Shape{1, C, ph, pw});
        // Rows and columns past the rectangle repeat its last row and column.
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t y = 0; y < ph; ++y) {
                const float *src = rect + c * plane + std::min(y, h - 1) * cnnW;
                float *dst = in.data.data() + (c * ph + y) * pw;
                std::copy(src, src + w, dst);
                std::fill(dst + w, dst + pw, src[w - 1]);
            }
        // Only the core is kept: the network computes, layer by layer, just
        // what the core's predictions need of the halo.
        const graph::Window core{t.y0 - t.hy0, t.y1 - t.hy0, t.x0 - t.hx0, t.x1 - t.hx0};
        const bool ok =
            graph_->run({{inputPlaceholder, &in}}, noiseOutput, &noise, nullptr, &core) &&
            noise.numel() == 4 * ph * pw;
        // Its storage serves the next tile's tensors.
        graph::recycle_storage(std::move(in));
        if (!ok) return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (std::int64_t c = 0; c < 4; ++c)
        for (std::int64_t r = 0; r < t.y1 - t.y0; ++r)
            write_noise(noise.data.data() + (c * ph + t.y0 - t.hy0 + r) * pw + (t.x0 - t.hx0), out,
                        static_cast<std::size_t>((c * cnnH + t.y0 + r) * cnnW + t.x0),
                        static_cast<std::size_t>(t.x1 - t.x0), smoothing);
    graph::recycle_storage(std::move(noise));
    return true;
}

bool MPSPostFilter::predictWhole(const float *planes, float *out, std::int64_t cnnW,
                                 std::int64_t cnnH, const Smoothing *smoothing) const {
    return runTile(planes, cnnW, cnnH, {0, cnnW, 0, cnnH, 0, cnnW, 0, cnnH}, out, smoothing);
}

bool MPSPostFilter::processTiled(const float *planes, float *out, std::int64_t cnnW,
                                 std::int64_t cnnH, const Smoothing *smoothing) const {
    std::vector<PostfilterTile> tiles = postfilter_tiles(cnnW, cnnH, tileHalo);
    // Largest first: the narrow tiles of the right and bottom edges come last
    // and fill in beside the threads still busy with a full one.
    std::stable_sort(
        tiles.begin(), tiles.end(), [](const PostfilterTile &a, const PostfilterTile &b) {
            return (a.hx1 - a.hx0) * (a.hy1 - a.hy0) > (b.hx1 - b.hx0) * (b.hy1 - b.hy0);
        });
    // With a tile for every thread, each tile's operations run on its own
    // thread alone: its tensors stay in that core's cache, and no thread
    // waits at the end of each operation for the share another took. With
    // fewer tiles than threads, the tiles' operations are shared out.
    const bool alone =
        tiles.size() >= static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    // Tiles are independent (each writes only its core): they run side by
    // side, each with its own tensors, and each task takes the next tile in
    // the order above. Blocks of 2 x 2 tiles would compute 13 % of their
    // pixels twice instead of 27 %, but their tensors (19 MB each) need about
    // 128 MiB of spare storage per thread to run without page faults: 0.5 GB
    // more at the peak for no clear gain on 8 cores.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, tiles.size(), 1),
        [&](const tbb::blocked_range<std::size_t> &range) {
            for (std::size_t k = range.begin(); k < range.end(); ++k) {
                const std::size_t taken = next.fetch_add(1);
                if (!ok.load()) return;
                const PostfilterTile &t = tiles[taken];
                bool done = false;
                const auto run = [&] { done = runTile(planes, cnnW, cnnH, t, out, smoothing); };
                if (alone) {
                    tbb::task_arena one_thread(1, 1);
                    one_thread.execute(run);
                } else {
                    // Isolated: a thread waiting inside this tile's operations
                    // helps only with them and never starts another tile on
                    // top, whose tensors would then need storage of their own
                    // beside this tile's.
                    tbb::this_task_arena::isolate(run);
                }
                if (!done) {
                    ok = false;
                    return;
                }
            }
        },
        tbb::simple_partitioner());
    return ok.load();
}

bool MPSPostFilter::predict(const float *planes, float *out, std::int64_t cnnW, std::int64_t cnnH,
                            const Smoothing *smoothing) const {
    return usesTiles(cnnW, cnnH) ? processTiled(planes, out, cnnW, cnnH, smoothing)
                                 : predictWhole(planes, out, cnnW, cnnH, smoothing);
}

bool MPSPostFilter::runPass(const compute::Kernel *kernel, const compute::BufferPtr &frame,
                            bool frameGrid, std::int64_t width, std::int64_t height, float blend,
                            bool masked) {
    compute::CommandBufferPtr cb = queue->make_command_buffer();
    if (!cb || !cb->begin_compute_encoder()) return false;
    const PostfilterSizePair fs{static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height)};
    const PostfilterSizePair ps{static_cast<std::uint32_t>(currentCnnW),
                                static_cast<std::uint32_t>(currentCnnH)};
    cb->set_kernel(kernel);
    if (!frameGrid) {
        cb->set_buffer(0, frame);
        cb->set_buffer(1, cnnInputBuf);
        cb->set_bytes(2, &fs, sizeof fs);
        cb->set_bytes(3, &ps, sizeof ps);
        cb->dispatch(ps.width, ps.height);
    } else {
        // In place: each sample is read once, by the thread that writes it.
        cb->set_buffer(0, cnnOutputBuf);
        cb->set_buffer(1, frame);
        cb->set_buffer(2, frame);
        cb->set_bytes(3, &fs, sizeof fs);
        cb->set_bytes(4, &ps, sizeof ps);
        cb->set_bytes(5, &blend, sizeof blend);
        if (masked) {
            cb->set_buffer(6, maskGPUBuf);
            cb->set_bytes(7, &subjectProtection, sizeof subjectProtection);
        }
        cb->dispatch(fs.width, fs.height);
    }
    cb->end_encoder();
    cb->commit();
    cb->wait_until_completed();
    return cb->status() == compute::Status::Completed;
}

void MPSPostFilter::process(u16 *frame, std::int64_t width, std::int64_t height, float blend) {
    if (!frame || width <= 0 || height <= 0 || width > 0xFFFFFFFFll || height > 0xFFFFFFFFll)
        return;
    ensureBuffers(width, height);
    if (!cnnInputBuf || !cnnOutputBuf) return;
    const std::int64_t cnnW = currentCnnW, cnnH = currentCnnH;
    if (cnnW == 0 || cnnH == 0) return;  // no 2 x 2 quad: nothing to filter
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The kernels work on the caller's frame where it is: the extract only
    // reads it, and the blend, the last step, writes it.
    const compute::BufferPtr frameBuf = device->wrap(frame, n * 2);
    if (!frameBuf || !runPass(extractPSO, frameBuf, false, width, height, 0.0f, false)) return;
    if (graphType != GraphType::dncnn && inputChannels == 5) {
        // The fifth plane: the frame's noise level, which the networks were
        // trained with, so a clean frame is not mistaken for a noisy one.
        const std::size_t plane = static_cast<std::size_t>(cnnW) * static_cast<std::size_t>(cnnH);
        float *planes = static_cast<float *>(cnnInputBuf->contents());
        const float level =
            postfilter_noise_level(planes + plane, planes + 2 * plane, plane, levelScratch);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, plane, 1 << 16),
                          [&](const tbb::blocked_range<std::size_t> &r) {
                              std::fill(planes + 4 * plane + r.begin(),
                                        planes + 4 * plane + r.end(), level);
                          });
    }

    float *noise = static_cast<float *>(cnnOutputBuf->contents());
    // The planes still hold the previous prediction: the smoothing mixes
    // into them as each tile is written.
    const Smoothing smoothing{prevNoiseValid};
    if (!predict(static_cast<const float *>(cnnInputBuf->contents()), noise, cnnW, cnnH,
                 &smoothing)) {
        // No prediction this pass: the frame stays as it is, and the next
        // prediction starts the smoothing afresh.
        prevNoiseValid = false;
        return;
    }
    prevNoiseValid = true;

    bool masked = false;
    if (protectSubjects && maskedBlendPSO && maskProvider) {
        const std::size_t plane = static_cast<std::size_t>(cnnW) * static_cast<std::size_t>(cnnH);
        if (const float *m = maskProvider(frame, width, height)) {
            if (!maskGPUBuf || maskGPUBuf->length() < plane * 4)
                maskGPUBuf = device->new_buffer(plane * 4);
            if (maskGPUBuf) {
                float *dst = static_cast<float *>(maskGPUBuf->contents());
                const bool invert = invertMask;
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, plane, 1 << 16),
                                  [&](const tbb::blocked_range<std::size_t> &r) {
                                      for (std::size_t i = r.begin(); i < r.end(); ++i)
                                          dst[i] = invert ? 1.0f - m[i] : m[i];
                                  });
                masked = true;
            }
        }
    }
    runPass(masked ? maskedBlendPSO : blendPSO, frameBuf, true, width, height, blend, masked);
}

void MPSPostFilter::setSubjectProtection(std::int32_t protect, std::int32_t invert, float amount) {
    protectSubjects = protect != 0;
    float a = amount;
    if (!(a <= 1.0f)) a = 1.0f;  // NaN gives 1, as min(NaN, 1) would
    if (a < 0.0f) a = 0.0f;
    subjectProtection = a;
    invertMask = invert != 0;
}

const float *MPSPostFilter::noisePlanes() const {
    return cnnOutputBuf ? static_cast<const float *>(cnnOutputBuf->contents()) : nullptr;
}

const float *MPSPostFilter::inputPlanes() const {
    return cnnInputBuf ? static_cast<const float *>(cnnInputBuf->contents()) : nullptr;
}

namespace {
// The bridge entries may be reached from a run and a preview at once; the
// instance's buffers serve one call at a time.
std::mutex &call_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

bool mps_postfilter_available_body() {
    return MPSPostFilter::shared() != nullptr;
}

void mps_postfilter_process_body(u16 *frame, std::int32_t width, std::int32_t height, float blend) {
    MPSPostFilter *f = MPSPostFilter::shared();
    if (!f) return;
    std::lock_guard<std::mutex> lock(call_mutex());
    f->process(frame, width, height, blend);
}

void mps_postfilter_set_subject_protection_body(std::int32_t protect_subjects,
                                                std::int32_t invert_mask, float amount) {
    MPSPostFilter *f = MPSPostFilter::shared();
    if (!f) return;
    std::lock_guard<std::mutex> lock(call_mutex());
    f->setSubjectProtection(protect_subjects, invert_mask, amount);
}

void mps_postfilter_reset_smoothing_body() {
    MPSPostFilter *f = MPSPostFilter::shared();
    if (!f) return;
    std::lock_guard<std::mutex> lock(call_mutex());
    f->resetSmoothing();
}

void mps_postfilter_set_mask_provider(PostfilterMaskProvider provider) {
    MPSPostFilter *f = MPSPostFilter::shared();
    if (!f) return;
    std::lock_guard<std::mutex> lock(call_mutex());
    f->setMaskProvider(std::move(provider));
}
