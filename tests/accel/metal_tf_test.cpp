#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "accel/accel_bridge.h"
#include "accel/metal_tf.h"
#include "core/denoise/bridge.h"
#include "core/denoise/run_lock.h"
#include "core/denoise/temporal_filter.h"
#include "platform/compute.h"
#include "tests/fixtures/flow_window.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/tsan_serial_tbb.h"

namespace {

using Frame = std::vector<u16>;

class MetalTf : public testing::Test {
  protected:
    void SetUp() override {
        compute::test_reset();
        metal_tf_test_reset_shared();
    }
    void TearDown() override {
        compute::test_reset();
        metal_tf_test_reset_shared();
        bridge_install(bridge_defaults());
    }
};

// A window of the synthetic scene with its true flow, loaded into the ring
// of `f` (slot k = window position k).
testkit::SceneParams ring_scene(testkit::Motion m, int count, int w, int h) {
    testkit::SceneParams sp;
    sp.width = w;
    sp.height = h;
    sp.frames = count;
    sp.motion = m;
    sp.read_sigma = 500.0f;
    sp.object_dx = 2.5f;
    return sp;
}

struct RingWindow : testkit::FlowWindow {
    RingWindow(testkit::Motion m, int count, int c, int w = 96, int h = 64)
        : FlowWindow(ring_scene(m, count, w, h), c) {}
    void load(MetalTemporalFilter &f) {
        f.ensureRing(count(), w(), h());
        for (int k = 0; k < count(); ++k)
            std::memcpy(f.frameSlotContents(k), clip.noisy[k].data(), clip.noisy[k].size() * 2);
    }
};

// The filters' parameters: strength, and a noise level or model.
TemporalFilterParams params_of(float strength, float sigma, NoiseModel model = {}) {
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.strength = strength;
    p.noise_sigma = sigma;
    p.noise = model;
    return p;
}

struct PassCase {
    testkit::Motion motion;
    float strength, sigma;
    NoiseModel model;
    int w = 96, h = 64;
};

// Both device passes equal their CPU filters sample for sample: the ring and
// the caller's frames, frames whose cell rows the device splits into bands of
// 17 and 34 rows (so bands start on odd rows and read around their edges),
// odd sizes, and noise given as a level, as a model, or left to the estimate.
TEST_F(MetalTf, PassesEqualTheCpuFiltersSampleForSample) {
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    for (const PassCase c : {PassCase{testkit::Motion::Still, 1.0f, 500.0f, {}},
                             PassCase{testkit::Motion::Pan, 1.5f, 0.0f, {}},
                             PassCase{testkit::Motion::MovingObject, 1.2f, 0.0f, {2.5e5f, 30.0f}},
                             PassCase{testkit::Motion::Pan, 0.8f, 600.0f, {}, 98, 62},
                             PassCase{testkit::Motion::MovingObject, 1.5f, 450.0f, {}, 1900, 72},
                             PassCase{testkit::Motion::Pan, 1.5f, 0.0f, {}, 960, 140}}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.motion) << " " << c.w << "x" << c.h);
        RingWindow win(c.motion, 7, 3, c.w, c.h);
        win.load(*f);
        TemporalFilterParams p = params_of(c.strength, c.sigma, c.model);
        Frame cpu(win.clip.noisy[3].size()), ring(cpu.size()), single(cpu.size());
        // What each pass averaged per cell comes out the same, too.
        using Support = std::vector<float>;
        const std::size_t cells = static_cast<std::size_t>(c.w / 2) * (c.h / 2);
        Support cpu_support(cells, -1.0f), ring_support(cells, -1.0f), single_support(cells);
        p.support = cpu_support.data();
        temporal_filter(cpu.data(), win.frames.data(), win.px.data(), win.py.data(), 7, 3, win.w(),
                        win.h(), &p);
        p.support = ring_support.data();
        f->filterFrameRing(ring.data(), win.slot_of.data(), win.use_denoised.data(), win.px.data(),
                           win.py.data(), 7, 3, win.w(), win.h(), p);
        p.support = single_support.data();
        f->filterFrame(single.data(), win.frames.data(), win.px.data(), win.py.data(), 7, 3,
                       win.w(), win.h(), p);
        p.support = nullptr;
        EXPECT_EQ(ring, cpu);
        EXPECT_EQ(single, cpu);
        EXPECT_NE(cpu, win.clip.noisy[3]);
        EXPECT_EQ(ring_support, cpu_support);
        EXPECT_EQ(single_support, cpu_support);
        EXPECT_EQ(std::count(cpu_support.begin(), cpu_support.end(), -1.0f), 0);

        Frame vcpu(cpu.size()), vring(cpu.size());
        temporal_filter_vst(vcpu.data(), win.frames.data(), win.px.data(), win.py.data(), 7, 3,
                            win.w(), win.h(), &p);
        f->filterFrameRingVSTBilateral(vring.data(), win.slot_of.data(), win.use_denoised.data(),
                                       win.px.data(), win.py.data(), 7, 3, win.w(), win.h(), p);
        EXPECT_EQ(vring, vcpu);
        EXPECT_NE(vring, win.clip.noisy[3]);
    }
}

TEST_F(MetalTf, AtMostFourteenNeighboursAndOnlyThoseWithFlow) {
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    RingWindow win(testkit::Motion::Still, 16, 0, 48, 32);
    win.load(*f);
    const TemporalFilterParams p = params_of(1.0f, 500.0f);
    // Window position 5 has no flow: it is skipped, and the 14 taken are 1..4, 6..15.
    win.px[5] = nullptr;
    Frame ring(win.clip.noisy[0].size()), cpu(ring.size());
    f->filterFrameRing(ring.data(), win.slot_of.data(), win.use_denoised.data(), win.px.data(),
                       win.py.data(), 16, 0, win.w(), win.h(), p);
    temporal_filter(cpu.data(), win.frames.data(), win.px.data(), win.py.data(), 16, 0, win.w(),
                    win.h(), &p);
    EXPECT_EQ(ring, cpu);  // 14 with flow: all of them
    // With every flow present, the 15th neighbour (position 15) is left out.
    win.px[5] = win.fx[5].data();
    f->filterFrameRing(ring.data(), win.slot_of.data(), win.use_denoised.data(), win.px.data(),
                       win.py.data(), 16, 0, win.w(), win.h(), p);
    std::vector<float *> first14x = win.px, first14y = win.py;
    first14x[15] = first14y[15] = nullptr;
    temporal_filter(cpu.data(), win.frames.data(), first14x.data(), first14y.data(), 16, 0, win.w(),
                    win.h(), &p);
    EXPECT_EQ(ring, cpu);
}

TEST_F(MetalTf, CentreFromTheDenoisedRingAndDegenerateNoise) {
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    RingWindow win(testkit::Motion::Still, 3, 1, 48, 32);
    win.load(*f);
    const std::size_t n = win.clip.noisy[1].size();
    // The centre taken from the denoised ring: a flat frame stays flat.
    Frame flat(n, 20000);
    std::memcpy(f->denoisedSlotContents(1), flat.data(), n * 2);
    std::vector<std::uint32_t> slot = {1}, den = {1};
    float *nof[1] = {nullptr};
    Frame out(n);
    f->filterFrameRing(out.data(), slot.data(), den.data(), nof, nof, 1, 0, win.w(), win.h(),
                       params_of(1.0f, 500.0f));
    EXPECT_EQ(out, flat);
    // Strength 0, a noise level of 0 and a model of no noise at all give
    // the CPU filters' samples, never not-a-number (which would come out as
    // 0): only exact matches take part.
    for (const TemporalFilterParams &p :
         {params_of(0.0f, 500.0f), params_of(1.0f, 0.0f, {0.0f, 0.0f}),
          params_of(1.0f, 0.0f, {-5.0f, 0.0f})}) {
        Frame cpu(n), vst(n), vcpu(n);
        f->filterFrameRing(out.data(), win.slot_of.data(), win.use_denoised.data(), win.px.data(),
                           win.py.data(), 3, 1, win.w(), win.h(), p);
        temporal_filter(cpu.data(), win.frames.data(), win.px.data(), win.py.data(), 3, 1, win.w(),
                        win.h(), &p);
        f->filterFrameRingVSTBilateral(vst.data(), win.slot_of.data(), win.use_denoised.data(),
                                       win.px.data(), win.py.data(), 3, 1, win.w(), win.h(), p);
        temporal_filter_vst(vcpu.data(), win.frames.data(), win.px.data(), win.py.data(), 3, 1,
                            win.w(), win.h(), &p);
        EXPECT_EQ(out, cpu);
        EXPECT_EQ(vst, vcpu);
        for (const Frame *fr : {&out, &vst})
            EXPECT_GT(*std::min_element(fr->begin(), fr->end()), 1000);
    }
}

TEST_F(MetalTf, KernelParameterBlock) {
    Frame centre(64 * 32, 20000);
    const TemporalKernelParams given = make_temporal_kernel_params(
        64, 32, params_of(1.5f, 100.0f, {300.0f, 2.0f}), centre.data(), 5);
    EXPECT_EQ(given.width, 64u);
    EXPECT_EQ(given.height, 32u);
    EXPECT_EQ(given.noiseOffset, 300.0f);
    EXPECT_EQ(given.noiseGain, 2.0f);
    EXPECT_EQ(given.strength, 1.5f);
    EXPECT_EQ(given.count, 5u);
    // A level without a model: flat at that level.
    const TemporalKernelParams flat =
        make_temporal_kernel_params(64, 32, params_of(1.0f, 100.0f), centre.data(), 0);
    EXPECT_EQ(flat.noiseOffset, 10000.0f);
    EXPECT_EQ(flat.noiseGain, 0.0f);
    // Neither: measured on the centre (a constant frame has no noise, which
    // stands at the least level).
    const TemporalKernelParams measured =
        make_temporal_kernel_params(64, 32, params_of(1.0f, 0.0f), centre.data(), 0);
    EXPECT_EQ(measured.noiseOffset, 1.0f);
    EXPECT_EQ(measured.noiseGain, 0.0f);
}

TEST_F(MetalTf, RingSlotsLiveUntilTheRingIsRemade) {
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    f->ensureRing(16, 64, 32);
    ASSERT_EQ(f->ringLength(), 16u);
    std::vector<u16 *> slots;
    for (int i = 0; i < 16; ++i) {
        slots.push_back(f->frameSlotContents(i));
        slots[i][5] = static_cast<u16>(i + 1);
    }
    EXPECT_NE(f->denoisedSlotContents(15), nullptr);
    EXPECT_EQ(f->frameSlotContents(-1), nullptr);
    EXPECT_EQ(f->frameSlotContents(16), nullptr);
    EXPECT_EQ(f->denoisedSlotContents(16), nullptr);
    f->ensureRing(16, 64, 32);  // same: the very same buffers and contents
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(f->frameSlotContents(i), slots[i]);
        EXPECT_EQ(f->frameSlotContents(i)[5], i + 1);
    }
    f->ensureRing(16, 32, 64);  // transposed: same byte size, kept
    EXPECT_EQ(f->frameSlotContents(0), slots[0]);
    f->ensureRing(17, 32, 64);  // new slot count: made anew
    EXPECT_EQ(f->ringLength(), 17u);
    f->ensureRing(17, 48, 64);  // new size: made anew
    EXPECT_EQ(f->ringLength(), 17u);
}

TEST_F(MetalTf, FailedAllocationsAreReportedAndNotRetriedForTheSameSize) {
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    RingWindow win(testkit::Motion::Still, 3, 1, 48, 32);
    win.load(*f);
    compute::test_fail_allocations(true);
    testkit::LogCapture captured;
    f->ensureRing(4, 64, 32);
    const std::string err = captured.take();
    EXPECT_NE(err.find("GPU OOM: failed to allocate core buffers (4096B frame + 8192B float)"),
              std::string::npos);
    EXPECT_NE(err.find("GPU OOM: ring buffer alloc failed (need 4 × 4096 bytes)"),
              std::string::npos);
    EXPECT_EQ(f->frameSlotContents(0), nullptr);
    compute::test_fail_allocations(false);
    // The same size is not tried again: the pass finds no scratch buffers and
    // passes the centre on unfiltered. Another size makes them.
    RingWindow other(testkit::Motion::Still, 3, 1, 64, 32);
    Frame out(other.clip.noisy[1].size(), 7);
    const auto pass = [&] {
        f->filterFrame(out.data(), other.frames.data(), other.px.data(), other.py.data(), 3, 1, 64,
                       32, params_of(1.0f, 500.0f));
    };
    f->ensureBuffers(64, 32);
    pass();
    EXPECT_EQ(out, other.clip.noisy[1]);
    f->ensureBuffers(32, 64);
    pass();
    EXPECT_NE(out, other.clip.noisy[1]);
}

struct PassOutcome {
    Frame out;
    std::string err;
};

PassOutcome run_ring(MetalTemporalFilter &f, RingWindow &win, bool vst) {
    PassOutcome o;
    o.out.assign(win.clip.noisy[win.centre].size(), 7);
    testkit::LogCapture captured;
    const TemporalFilterParams p = params_of(1.0f, 500.0f);
    if (vst)
        f.filterFrameRingVSTBilateral(o.out.data(), win.slot_of.data(), win.use_denoised.data(),
                                      win.px.data(), win.py.data(), win.count(), win.centre,
                                      win.w(), win.h(), p);
    else
        f.filterFrameRing(o.out.data(), win.slot_of.data(), win.use_denoised.data(), win.px.data(),
                          win.py.data(), win.count(), win.centre, win.w(), win.h(), p);
    o.err = captured.take();
    return o;
}

TEST_F(MetalTf, ErrorsAndTimeOutsPassTheCentreOnUnfiltered) {
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    RingWindow win(testkit::Motion::Pan, 5, 2, 48, 32);
    win.load(*f);
    for (bool vst : {false, true}) {
        SCOPED_TRACE(vst);
        const char *label = vst ? "filterFrameRingVSTBilateral" : "filterFrameRing";
        compute::test_inject_errors(1);
        PassOutcome e = run_ring(*f, win, vst);
        EXPECT_EQ(e.out, win.clip.noisy[2]);
        EXPECT_EQ(e.err, std::string("GPU ERROR [") + label + "]: injected device error\n");

        compute::test_force_timeouts(1);
        PassOutcome t = run_ring(*f, win, vst);
        EXPECT_EQ(t.out, win.clip.noisy[2]);
        EXPECT_EQ(t.err, std::string("GPU TIMEOUT [") + label + "]: did not complete in 30s\n");

        // The next frame is filtered normally: the cancelled command is gone.
        PassOutcome ok = run_ring(*f, win, vst);
        EXPECT_NE(ok.out, win.clip.noisy[2]);
        EXPECT_TRUE(ok.err.empty());
    }
    // The single-frame pass, too; a centre passed on unfiltered was averaged
    // with nothing.
    compute::test_force_timeouts(1);
    Frame out(win.clip.noisy[2].size(), 7);
    std::vector<float> support(static_cast<std::size_t>(win.w() / 2) * (win.h() / 2), 5.0f);
    TemporalFilterParams p = params_of(1.0f, 500.0f);
    p.support = support.data();
    testkit::LogCapture captured;
    f->filterFrame(out.data(), win.frames.data(), win.px.data(), win.py.data(), 5, 2, win.w(),
                   win.h(), p);
    EXPECT_EQ(captured.take(), "GPU TIMEOUT [filterFrame]: did not complete in 30s\n");
    EXPECT_EQ(out, win.clip.noisy[2]);
    EXPECT_EQ(support, std::vector<float>(support.size(), 0.0f));
}

TEST_F(MetalTf, MissingKernels) {
    compute::test_set_missing_kernels({"vst_bilateral"});
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->hasVstPipelines());
    RingWindow win(testkit::Motion::Pan, 5, 2, 48, 32);
    win.load(*f);
    // The VST mode has no pass: the centre goes on unfiltered, not the
    // previous frame's contents of `out`.
    PassOutcome v = run_ring(*f, win, true);
    EXPECT_EQ(v.out, win.clip.noisy[2]);
    EXPECT_TRUE(v.err.empty());
    PassOutcome n = run_ring(*f, win, false);
    EXPECT_NE(n.out, win.clip.noisy[2]);

    compute::test_set_missing_kernels({"temporal_filter_kernel"});
    EXPECT_EQ(MetalTemporalFilter::init(), nullptr);

    // Without the residual check's kernel, each band of the merge checks its
    // own rows: the CPU filter's samples still, over two bands of 34 rows.
    compute::test_set_missing_kernels({"temporal_check_kernel"});
    auto one_pass = MetalTemporalFilter::init();
    ASSERT_NE(one_pass, nullptr);
    RingWindow wide(testkit::Motion::MovingObject, 5, 2, 1900, 72);
    wide.load(*one_pass);
    const TemporalFilterParams p = params_of(1.5f, 450.0f);
    Frame cpu(wide.clip.noisy[2].size()), device(cpu.size());
    temporal_filter(cpu.data(), wide.frames.data(), wide.px.data(), wide.py.data(), 5, 2, wide.w(),
                    wide.h(), &p);
    one_pass->filterFrameRing(device.data(), wide.slot_of.data(), wide.use_denoised.data(),
                              wide.px.data(), wide.py.data(), 5, 2, wide.w(), wide.h(), p);
    EXPECT_EQ(device, cpu);
    EXPECT_NE(device, wide.clip.noisy[2]);
}

TEST_F(MetalTf, BridgeWithAndWithoutTheDevice) {
    accel_install_bridge();
    EXPECT_TRUE(metal_tf_available());
    EXPECT_FALSE(metal_tf_device_name().empty());
    metal_tf_ensure_ring(4, 48, 32);
    EXPECT_NE(metal_tf_ring_frame(3), nullptr);
    EXPECT_NE(metal_tf_ring_denoised(0), nullptr);
    EXPECT_EQ(metal_tf_ring_frame(4), nullptr);

    // An absent device: no shared instance, null slots, the CPU filter for
    // single frames and nothing for the ring passes.
    metal_tf_test_reset_shared();
    compute::test_set_absent(true);
    EXPECT_FALSE(metal_tf_available());
    metal_tf_ensure_ring(4, 48, 32);
    EXPECT_EQ(metal_tf_ring_frame(0), nullptr);
    EXPECT_EQ(metal_tf_ring_denoised(0), nullptr);
    RingWindow win(testkit::Motion::Still, 3, 1, 48, 32);
    Frame out(win.clip.noisy[1].size(), 7), cpu(out.size());
    const TemporalFilterParams p = params_of(1.0f, 500.0f);
    metal_tf_filter_frame(out.data(), win.frames.data(), win.px.data(), win.py.data(), 3, 1,
                          win.w(), win.h(), &p);
    temporal_filter(cpu.data(), win.frames.data(), win.px.data(), win.py.data(), 3, 1, win.w(),
                    win.h(), &p);
    EXPECT_EQ(out, cpu);
    Frame untouched(out.size(), 7);
    metal_tf_filter_ring(untouched.data(), win.slot_of.data(), win.use_denoised.data(),
                         win.px.data(), win.py.data(), 3, 1, win.w(), win.h(), &p);
    metal_tf_filter_ring_vst_bilateral(untouched.data(), win.slot_of.data(),
                                       win.use_denoised.data(), win.px.data(), win.py.data(), 3, 1,
                                       win.w(), win.h(), &p);
    EXPECT_EQ(untouched, Frame(out.size(), 7));
}

TEST_F(MetalTf, CentreSlotOutsideTheRingWritesNothing) {
    auto f = MetalTemporalFilter::init();
    ASSERT_NE(f, nullptr);
    RingWindow win(testkit::Motion::Still, 3, 1, 48, 32);
    win.load(*f);
    win.slot_of[1] = 9;
    PassOutcome o = run_ring(*f, win, false);
    EXPECT_EQ(o.out, Frame(o.out.size(), 7));
    // A neighbour outside the ring is left out.
    win.slot_of[1] = 1;
    win.slot_of[2] = 9;
    Frame ring(o.out.size()), cpu(o.out.size());
    const TemporalFilterParams p = params_of(1.0f, 500.0f);
    f->filterFrameRing(ring.data(), win.slot_of.data(), win.use_denoised.data(), win.px.data(),
                       win.py.data(), 3, 1, win.w(), win.h(), p);
    win.px[2] = nullptr;
    temporal_filter(cpu.data(), win.frames.data(), win.px.data(), win.py.data(), 3, 1, win.w(),
                    win.h(), &p);
    EXPECT_EQ(ring, cpu);
}

}  // namespace

namespace {

TEST_F(MetalTf, BridgePassesWaitForTheRunLock) {
    // A run holds the core's lock: a preview's pass on the shared scratch
    // buffers waits for it instead of writing them at the same time.
    accel_install_bridge();
    RingWindow win(testkit::Motion::Still, 3, 1, 48, 32);
    Frame out(win.clip.noisy[1].size());
    std::atomic<bool> held{false}, release{false}, done{false};
    std::thread run([&] {
        std::lock_guard<std::recursive_mutex> lock(core_run_lock());
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread preview([&] {
        const TemporalFilterParams p = params_of(1.0f, 500.0f);
        metal_tf_filter_frame(out.data(), win.frames.data(), win.px.data(), win.py.data(), 3, 1,
                              win.w(), win.h(), &p);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    release = true;
    run.join();
    preview.join();
    EXPECT_TRUE(done.load());
}

}  // namespace
