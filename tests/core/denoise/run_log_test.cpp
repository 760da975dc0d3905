// Each run's lines and failure reach the logger and error record of its own
// settings, also while another run works beside it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/denoise/denoise.h"
#include "tests/fixtures/fake_bridge.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

struct RunLines {
    std::mutex mutex;
    std::string text;  // every line, each ended by a line end
    RunLogger logger() {
        return {[](void *cookie, LogLevel, std::string_view line, LogOrigin) {
                    auto *self = static_cast<RunLines *>(cookie);
                    std::lock_guard lock(self->mutex);
                    self->text.append(line).push_back('\n');
                },
                this};
    }
};

std::string clip(const TempDir &dir, const std::string &name, int frames) {
    SceneParams p;
    p.width = 64;
    p.height = 32;
    p.frames = frames;
    p.motion = Motion::Pan;
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_prores_clip(path, make_scene(p)));
    return path;
}

}  // namespace

// Two runs on two threads, of 3 and 5 frames: each logger holds its own run's
// account (its clip, its frames, its timing summary, its writer's line) and
// nothing of the other's; the process-wide sink gets none of either. A run that fails
// beside them fills its own record only.
TEST(RunLog, TwoRunsAtOnceKeepTheirLinesApart) {
    TempDir dir;
    const std::string three = clip(dir, "three.mov", 3), five = clip(dir, "five.mov", 5);
    FakeBridge bridge;
    LogCapture outside;
    struct Run {
        std::string in, out;
        RunLines lines;
        RunError error;
        DenoiseResult rc = 1;
    } runs[3];
    runs[0].in = three;
    runs[0].out = dir.file("three_out.mov");
    runs[1].in = five;
    runs[1].out = dir.file("five_out.mov");
    runs[2].in = dir.file("missing.mov");
    runs[2].out = dir.file("missing_out.mov");
    std::vector<std::thread> threads;
    for (Run &r : runs)
        threads.emplace_back([&r] {
            DenoiseCConfig cfg{};
            cfg.window_size = 3;
            cfg.logger = r.lines.logger();
            cfg.error = &r.error;
            r.rc = denoise_file(r.in.c_str(), r.out.c_str(), &cfg, nullptr, nullptr);
        });
    for (std::thread &t : threads) t.join();

    ASSERT_EQ(runs[0].rc, DENOISE_OK) << runs[0].lines.text;
    ASSERT_EQ(runs[1].rc, DENOISE_OK) << runs[1].lines.text;
    const std::string &a = runs[0].lines.text, &b = runs[1].lines.text;
    EXPECT_NE(a.find("PIPELINE TIMING SUMMARY (3 frames)"), std::string::npos) << a;
    EXPECT_NE(b.find("PIPELINE TIMING SUMMARY (5 frames)"), std::string::npos) << b;
    EXPECT_NE(a.find("\nmov_writer: wrote 3 frames"), std::string::npos) << a;
    EXPECT_NE(b.find("\nmov_writer: wrote 5 frames"), std::string::npos) << b;
    EXPECT_NE(b.find("denoise_core: frame 4 "), std::string::npos) << b;
    EXPECT_EQ(a.find("denoise_core: frame 3 "), std::string::npos) << a;
    // The reader names the clip it opened: each run's own only.
    EXPECT_NE(a.find(three), std::string::npos) << a;
    EXPECT_NE(b.find(five), std::string::npos) << b;
    EXPECT_EQ(a.find(five), std::string::npos) << a;
    EXPECT_EQ(b.find(three), std::string::npos) << b;
    for (const Run *r : {&runs[0], &runs[1]}) {
        EXPECT_EQ(r->error.code, 0);
        EXPECT_EQ(r->error.text, "");
        EXPECT_EQ(r->lines.text.find("missing"), std::string::npos) << r->lines.text;
    }

    EXPECT_EQ(runs[2].rc, DENOISE_ERR_INPUT);
    EXPECT_EQ(runs[2].error.code, DENOISE_ERR_INPUT);
    EXPECT_EQ(runs[2].error.text,
              "cannot open input '" + runs[2].in + "': No such file or directory");
    EXPECT_EQ(runs[2].lines.text, "denoise_file: " + runs[2].error.text + "\n");
    EXPECT_EQ(outside.text(), "");
}
