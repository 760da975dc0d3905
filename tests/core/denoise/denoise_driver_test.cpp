/*
 * Runs the whole denoise driver on small made-up clips held in memory and checks which frames come
 * out, in what order, and what the run reports. A test sets up a fake bridge and a recording sink,
 * then calls run, which opens the source, gives the driver a wrapper around that sink and gathers
 * the result code, output choice and progress reports. The bridge is not passed to run, so it has
 * to be constructed first and kept until its recorded filter calls are read. The pixels encode the
 * frame index, so a swapped or blended frame shows in its content as well as its number.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/denoise/denoise.h"
#include "core/denoise/denoise_driver.h"
#include "core/formats/braw/braw_sink.h"
#include "core/formats/cineform/cineform_sink.h"
#include "core/formats/dng/dng_sink.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/prores_raw/prores_raw_sink.h"
#include "tests/fixtures/fake_bridge.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/tsan_serial_tbb.h"

using namespace testkit;

namespace {

constexpr int kW = 16, kH = 8;

// The index moves every value by 37 while the pattern within a frame adds at most 4, so no two
// frames share a value: frame 2 holds 1074 to 1078 and frame 3 starts at 1111. Pixel 0 has no
// pattern added, so (pixel 0 - 1000) / 37 gives the index back.
std::vector<std::uint16_t> frame_of(int index) {
    std::vector<std::uint16_t> f(kW * kH);
    for (int i = 0; i < kW * kH; ++i) f[i] = static_cast<std::uint16_t>(1000 + 37 * index + i % 5);
    return f;
}

MemorySourceSpec clip(int frames) {
    MemorySourceSpec s;
    s.width = kW;
    s.height = kH;
    for (int i = 0; i < frames; ++i) s.frames.push_back(frame_of(i));
    return s;
}

// The driver is handed its sink as a unique_ptr, while the recorder sits on the test's stack and
// is read after the run. This wrapper is what gets destroyed; it does not own its target, which
// must outlive it.
class SinkRef : public BayerSink {
  public:
    explicit SinkRef(BayerSink *target) : target_(target) {}
    bool write(const std::uint16_t *frame, std::int32_t number) override {
        return target_->write(frame, number);
    }
    bool finish(bool complete) override { return target_->finish(complete); }
    std::string output_path() const override { return target_->output_path(); }

  private:
    BayerSink *target_;
};

struct Written {
    int number;
    std::vector<std::uint16_t> frame;
};

// Records every frame it is given; can fail from a given write on, and can
// sleep a random while per write (for thread-sanitizer runs).
class RecordingSink : public BayerSink {
  public:
    // Counted in write calls from 0, not in frame numbers: 5 lets five writes through and fails
    // the sixth and all later ones. A negative value never fails.
    int fail_from = -1;
    int delay_us = 0;
    std::vector<Written> written;
    std::atomic<int> writes{0};
    bool finished = false;
    bool complete = false;  // what the run told finish
    std::mt19937 rng{3};

    bool write(const std::uint16_t *frame, std::int32_t number) override {
        // The check for zero also guards the modulo. A delay of 500 asks for 0 to 499
        // microseconds, drawn from a fixed seed so that the series of delays repeats.
        if (delay_us) std::this_thread::sleep_for(std::chrono::microseconds(rng() % delay_us));
        // Failed writes count too, so once the limit is reached the sink stays failed, and written
        // holds only the successes.
        const int n = writes++;
        if (fail_from >= 0 && n >= fail_from) return false;
        // The pixels are copied because the pointer need not stay valid after the call. The size
        // is taken as kW * kH, so this sink fits only clips of that size.
        written.push_back({number, std::vector<std::uint16_t>(frame, frame + kW * kH)});
        return true;
    }
    bool finish(bool run_complete) override {
        finished = true;
        complete = run_complete;
        return true;
    }
    std::string output_path() const override { return "recorded"; }
};

struct RunOutcome {
    DenoiseResult rc;
    OutputChoice choice;
    bool opened = false;
    std::vector<std::pair<int, int>> progress;
};

RunOutcome run(MemorySourceSpec spec, DenoiseCConfig cfg, RecordingSink *sink, int cancel_at = -1) {
    RunOutcome o{};
    FrameSource src;
    memory_source_open(&src, spec);
    struct Ctx {
        RunOutcome *o;
        int cancel_at;
    } ctx{&o, cancel_at};
    // The lambda captures nothing so that it converts to a plain function pointer; its state
    // travels through user, and ctx must live until the driver returns. Returning 1 asks the run
    // to stop. The pair is appended without a lock, so two reports must not arrive at once.
    auto cb = [](int frame, int total, void *user) -> int {
        auto *c = static_cast<Ctx *>(user);
        c->o->progress.emplace_back(frame, total);
        return frame == c->cancel_at ? 1 : 0;
    };
    LogCapture captured;
    o.rc = denoise_bayer_run(
        &src, "/nonexistent/input.mov", cfg,
        [&](const OutputChoice &choice, FrameSource *, DenoiseResult *) {
            // Noted before the sink is handed over, so a run that fails later still shows that its
            // output was opened and what was chosen.
            o.choice = choice;
            o.opened = true;
            return std::unique_ptr<BayerSink>(new SinkRef(sink));
        },
        cb, &ctx);
    captured.take();
    // Closing the source is left to the driver; run only checks that it happened.
    EXPECT_EQ(src.context, nullptr) << "the source is closed";
    return o;
}

}  // namespace

TEST(DenoiseDriver, IdentityFilterReproducesTheRange) {
    struct Case {
        int frames, window, start, end;
    } cases[] = {
        {20, 15, 0, 0}, {20, 1, 0, 0}, {20, 16, 0, 0},   {5, 15, 0, 0},
        {1, 15, 0, 0},  {2, 15, 0, 0}, {40, 15, 10, 25}, {40, 9, 35, 0},
        {30, 40, 0, 0}, {30, 4, 5, 6}, {100, 15, 10, 5},  // start not below end: the whole clip
    };
    for (const Case &c : cases) {
        FakeBridge bridge;
        RecordingSink sink;
        DenoiseCConfig cfg{};
        cfg.window_size = c.window;
        cfg.start_frame = c.start;
        cfg.end_frame = c.end;
        RunOutcome o = run(clip(c.frames), cfg, &sink);
        ASSERT_EQ(o.rc, DENOISE_OK) << c.frames << "/" << c.window << "/" << c.start;
        // An end below 1 means the clip's end, and a later end is cut to it: 40 frames with start
        // 35 and end 0 give frames 35 to 39. An empty range falls back to the whole clip, so start
        // 10 with end 5 gives all 100 frames.
        int start = c.start, end = c.end < 1 ? c.frames : std::min(c.end, c.frames);
        if (start >= end) start = 0, end = c.frames;
        ASSERT_EQ(static_cast<int>(sink.written.size()), end - start);
        for (int i = start; i < end; ++i) {
            // Numbers count from the clip's start, not the range's: in the 10 to 25 case the first
            // write carries 10.
            EXPECT_EQ(sink.written[i - start].number, i);
            EXPECT_EQ(sink.written[i - start].frame, frame_of(i)) << "frame " << i;
        }
        EXPECT_TRUE(sink.finished);
        EXPECT_TRUE(sink.complete);
        // One progress call per frame, then (total, total).
        ASSERT_EQ(static_cast<int>(o.progress.size()), end - start + 1);
        EXPECT_EQ(o.progress.back(), std::make_pair(end - start, end - start));
        // Every window the filter saw is a run of distinct ring slots, with flow
        // for every position but the centre.
        for (const FilterCall &call : bridge.calls()) {
            // The bound stays within 1 to 16, so the case that asks for a window of 40 may show at
            // most 16 frames in a call.
            EXPECT_LE(call.count, std::min(16, std::max(1, c.window)));
            std::vector<std::uint32_t> s = call.slot_of;
            // Sorting a copy puts equal slots side by side, where adjacent_find would catch a
            // repeat.
            std::sort(s.begin(), s.end());
            EXPECT_TRUE(std::adjacent_find(s.begin(), s.end()) == s.end());
            for (int k = 0; k < call.count; ++k) EXPECT_EQ(call.has_flow[k], k != call.centre);
        }
    }
}

TEST(DenoiseDriver, ReadFailuresShrinkTheWindowButEveryFrameIsWritten) {
    FakeBridge bridge;
    RecordingSink sink;
    MemorySourceSpec spec = clip(30);
    spec.fail_reads = {3, 12, 13, 20};
    DenoiseCConfig cfg{};
    cfg.window_size = 7;
    RunOutcome o = run(spec, cfg, &sink);
    EXPECT_EQ(o.rc, DENOISE_OK);
    ASSERT_EQ(sink.written.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(sink.written[i].number, i);
    // Frames that were read come out unchanged somewhere; no frame is garbage.
    for (const Written &w : sink.written) {
        // A value of 1444 gives (1444 - 1000) / 37 = 12. Comparing the whole frame then rules out
        // a blend, and the count rules out content from a failed read, so an unreadable position
        // must carry a readable frame's pixels under its own number.
        const int idx = (w.frame[0] - 1000) / 37;
        EXPECT_EQ(w.frame, frame_of(idx));
        EXPECT_EQ(spec.fail_reads.count(idx), 0u);
    }
}

TEST(DenoiseDriver, CancelStopsAndLeavesTheFramesBefore) {
    FakeBridge bridge;
    RecordingSink sink;
    DenoiseCConfig cfg{};
    RunOutcome o = run(clip(40), cfg, &sink, /*cancel_at=*/10);
    EXPECT_EQ(o.rc, DENOISE_CANCELLED);
    // Frame 8 was with the writer and is completed; frame 9, filtered but not
    // yet handed on, is not written.
    ASSERT_EQ(sink.written.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(sink.written[i].frame, frame_of(i));
    EXPECT_TRUE(sink.finished);
    EXPECT_FALSE(sink.complete);
    // The last report counts the frames written, not the clip's.
    EXPECT_EQ(o.progress.back(), std::make_pair(9, 40));

    // Cancelling at report 0 comes before any write, yet the output must still be finished.
    RecordingSink first;
    o = run(clip(40), cfg, &first, /*cancel_at=*/0);
    EXPECT_EQ(o.rc, DENOISE_CANCELLED);
    EXPECT_TRUE(first.written.empty());
    EXPECT_TRUE(first.finished);
}

// With 0 the very first write fails and nothing is kept; with 5, five frames are. Either way
// finish must still be called and told that the run is not complete.
TEST(DenoiseDriver, WriteFailureEndsTheRunWithAFinishedShorterOutput) {
    for (int fail_from : {0, 5}) {
        FakeBridge bridge;
        RecordingSink sink;
        sink.fail_from = fail_from;
        RunOutcome o = run(clip(20), DenoiseCConfig{}, &sink);
        EXPECT_EQ(o.rc, DENOISE_ERR_WRITE);
        EXPECT_EQ(static_cast<int>(sink.written.size()), fail_from);
        EXPECT_TRUE(sink.finished);
        EXPECT_FALSE(sink.complete);
        EXPECT_EQ(o.progress.back(), std::make_pair(fail_from, 20));
    }
}

// A caller probing the ISO beside the run is asked once: where the hot-pixel
// profile needs it, or else once the set-up is done; either way before any
// frame is filtered, so what it tells comes before the frames.
TEST(DenoiseDriver, AnAwaitedIsoIsAskedOnceBeforeTheFirstFrame) {
    for (const bool with_profile : {false, true}) {
        SCOPED_TRACE(with_profile);
        FakeBridge bridge;
        RecordingSink sink;
        struct Asked {
            const FakeBridge *bridge;
            int times = 0;
            std::size_t filtered = 0;
        } asked{&bridge};
        DenoiseCConfig cfg{};
        // The profile does not exist, and the run is still expected to succeed without it.
        cfg.hotpixel_profile_path = with_profile ? "/nonexistent/hot.bin" : nullptr;
        cfg.await_iso = [](void *u) {
            auto *a = static_cast<Asked *>(u);
            ++a->times;
            // Since filtered starts at 0, a callback that never ran would pass that check too; the
            // check on times rules this out.
            a->filtered = a->bridge->calls().size();
            return std::int32_t{0};
        };
        cfg.await_iso_user = &asked;
        const RunOutcome o = run(clip(20), cfg, &sink);
        EXPECT_EQ(o.rc, DENOISE_OK);
        EXPECT_EQ(asked.times, 1);
        EXPECT_EQ(asked.filtered, 0u);
    }
}

// Zero fields stand for defaults here: strength 1.5, a window of 15, an estimated noise level and
// no VST. The clip's 40 frames leave room for a full window.
TEST(DenoiseDriver, DefaultsOfAnAllZeroConfig) {
    FakeBridge bridge;
    RecordingSink sink;
    RunOutcome o = run(clip(40), DenoiseCConfig{}, &sink);
    ASSERT_EQ(o.rc, DENOISE_OK);
    EXPECT_EQ(output_bayer_sink(o.choice.output, INPUT_FORMAT_PRORES_RAW_MOV),
              &prores_raw_sink_open);
    auto calls = bridge.calls();
    ASSERT_FALSE(calls.empty());
    // Only the largest window has to reach 15, so a call with fewer frames does not fail the test.
    int max_count = 0;
    for (const FilterCall &c : calls) {
        max_count = std::max(max_count, c.count);
        EXPECT_FLOAT_EQ(c.strength, 1.5f);
        EXPECT_GT(c.noise_sigma, 0.0f);  // estimated
        EXPECT_FALSE(c.vst);
    }
    EXPECT_EQ(max_count, 15);
}

TEST(DenoiseDriver, TemporalModeAndOutputSelection) {
    FakeBridge bridge;
    RecordingSink sink;
    DenoiseCConfig cfg{};
    cfg.temporal_filter_mode = TemporalFilterMode::VstBilateral;
    RunOutcome o = run(clip(6), cfg, &sink);
    ASSERT_EQ(o.rc, DENOISE_OK);
    for (const FilterCall &c : bridge.calls()) EXPECT_TRUE(c.vst);

    // Format 0 follows the source for ProRes RAW, DNG and BRAW, while an ARRIRAW source gets the
    // ProRes RAW opener. Since run supplies its own sink, the openers are only compared as
    // pointers and this test never calls them.
    struct Case {
        InputFormat source;
        int output_format;
        BayerSinkOpen expected;
    } cases[] = {
        {INPUT_FORMAT_PRORES_RAW_MOV, 0, prores_raw_sink_open},
        {INPUT_FORMAT_PRORES_RAW_MOV, 4, prores_raw_sink_open},
        {INPUT_FORMAT_PRORES_RAW_MOV, 9, prores_raw_sink_open},
        {INPUT_FORMAT_PRORES_RAW_MOV, 2, dng_sink_open},
        {INPUT_FORMAT_PRORES_RAW_MOV, 3, braw_sink_open},
        {INPUT_FORMAT_PRORES_RAW_MOV, 5, cineform_sink_open},
        {INPUT_FORMAT_DNG, 0, dng_sink_open},
        {INPUT_FORMAT_DNG, 1, prores_raw_sink_open},
        {INPUT_FORMAT_BRAW, 0, braw_sink_open},
        {INPUT_FORMAT_BRAW, 4, braw_sink_open},
        {INPUT_FORMAT_ARRIRAW, 0, prores_raw_sink_open},
    };
    for (const Case &c : cases) {
        MemorySourceSpec spec = clip(2);
        spec.format = c.source;
        // A fresh config drops the filter mode set above, so that only the output format differs
        // from the defaults.
        cfg = DenoiseCConfig{};
        cfg.output_format = OutputFormat{c.output_format};
        RecordingSink s;
        o = run(spec, cfg, &s);
        EXPECT_EQ(output_bayer_sink(o.choice.output, c.source), c.expected)
            << c.source << " " << c.output_format;
    }
}

// The missing ring is met only once the output is open, so the driver still has to finish that
// output, with no frame in it.
TEST(DenoiseDriver, WithoutARingTheRunFailsAfterOpeningItsOutput) {
    FakeBridge bridge({.ring = false});
    RecordingSink sink;
    RunOutcome o = run(clip(5), DenoiseCConfig{}, &sink);
    EXPECT_EQ(o.rc, DENOISE_ERR_ALLOC);
    EXPECT_TRUE(o.opened);
    EXPECT_TRUE(sink.finished);
    EXPECT_TRUE(sink.written.empty());
}

// Delays in reading, filtering and writing shift the stages against one another, so the order has
// to come from the driver and not from lucky timing. Comparing contents catches frames that were
// swapped under correct numbers.
TEST(DenoiseDriver, SlowWorkersKeepFrameOrder) {
    FakeBridge bridge({.ring = true, .filter_delay_us = 300});
    RecordingSink sink;
    sink.delay_us = 500;
    MemorySourceSpec spec = clip(25);
    spec.read_delay_us_max = 300;
    DenoiseCConfig cfg{};
    cfg.window_size = 5;
    RunOutcome o = run(spec, cfg, &sink);
    ASSERT_EQ(o.rc, DENOISE_OK);
    ASSERT_EQ(sink.written.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(sink.written[i].frame, frame_of(i));
}
