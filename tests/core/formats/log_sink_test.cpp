#include "core/formats/io/log_sink.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/log_capture.h"

namespace {

// Until a sink is installed a line reaches standard error as printf wrote
// it, with one line end, however long it is (a success line standard output);
// an installed sink takes the lines instead and, once removed, gets no more.
TEST(LogSink, StandardErrorUntilASinkIsInstalled) {
    const std::string long_name(2000, 'x');
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    CG_LOG_INFO("denoise_core: noise sigma=%.1f (one frame alone: %.1f)", 12.25, 30.0);
    CG_LOG_SUCCESS("mov_writer: wrote %u frames", 3u);
    CG_LOG_ERROR("mov_reader: cannot index %s: %s", long_name.c_str(), "no moov");
    {
        testkit::LogCapture captured;
        CG_LOG_WARNING("kept: %d", 1);
        EXPECT_EQ(captured.text(), "kept: 1\n");
    }
    CG_LOG_INFO("%s", "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mov_writer: wrote 3 frames\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "denoise_core: noise sigma=12.2 (one frame alone: 30.0)\n"
              "mov_reader: cannot index " +
                  long_name + ": no moov\n\n");
}

TEST(LogSink, ASinkGetsLevelTextAndOriginAndTheOneBeforeComesBack) {
    struct Recorder final : LogSink {
        void write(LogLevel level, std::string_view text, LogOrigin origin) override {
            levels.push_back(level);
            texts.emplace_back(text);
            files.emplace_back(origin.file);
            lines.push_back(origin.line);
        }
        std::vector<LogLevel> levels;
        std::vector<std::string> texts, files;
        std::vector<int> lines;
    } outer, inner;
    LogSink *before = set_log_sink(&outer);
    EXPECT_EQ(before, &stderr_log_sink());
    const int here = __LINE__ + 1;
    CG_LOG_ERROR("a: %u", 7u);
    {
        ScopedLogSink scope(inner);
        CG_LOG_WARNING("b");
    }
    CG_LOG_INFO("c");
    EXPECT_EQ(set_log_sink(nullptr), &outer);
    EXPECT_EQ(set_log_sink(nullptr), &stderr_log_sink());

    EXPECT_EQ(outer.texts, (std::vector<std::string>{"a: 7", "c"}));
    EXPECT_EQ(outer.levels, (std::vector<LogLevel>{LogLevel::Error, LogLevel::Info}));
    EXPECT_EQ(outer.lines[0], here);
    EXPECT_NE(outer.files[0].find("log_sink_test.cpp"), std::string::npos);
    EXPECT_EQ(inner.texts, (std::vector<std::string>{"b"}));
    EXPECT_EQ(inner.levels, (std::vector<LogLevel>{LogLevel::Warning}));
}

// Lines from many threads reach the sink one at a time, each whole.
TEST(LogSink, LinesFromManyThreadsArriveWholeOneAtATime) {
    struct Serial final : LogSink {
        void write(LogLevel, std::string_view text, LogOrigin) override {
            if (inside.exchange(true)) overlapped = true;
            texts.emplace_back(text);
            inside = false;
        }
        std::atomic<bool> inside{false}, overlapped{false};
        std::vector<std::string> texts;
    } sink;
    {
        ScopedLogSink scope(sink);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 500; ++i) CG_LOG_INFO("thread %d line %d", t, i);
            });
        for (std::thread &th : threads) th.join();
    }
    EXPECT_FALSE(sink.overlapped);
    ASSERT_EQ(sink.texts.size(), 2000u);
    std::vector<int> next(4, 0);
    for (const std::string &text : sink.texts) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << text;
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its order
    }
}

// The lines a run's logger is handed, from any thread.
struct RunLines {
    std::mutex mutex;
    std::vector<std::string> texts;
    RunLogger logger() {
        return {[](void *cookie, LogLevel, std::string_view text, LogOrigin) {
                    auto *self = static_cast<RunLines *>(cookie);
                    std::lock_guard lock(self->mutex);
                    self->texts.emplace_back(text);
                },
                this};
    }
    int count(const std::string &prefix) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const std::string &t : texts) n += t.rfind(prefix, 0) == 0;
        return n;
    }
};

// A bound run gets the lines of its thread, of a thread it hands its binding
// to and of the pool's workers while it holds them; a thread it never bound,
// and every thread once the scope ends, write to the process-wide sink. Its
// record keeps the first failure's text only.
TEST(LogSink, ARunsBindingTakesTheLinesOfItsThreadsAndThePool) {
    // Workers started before the run binds the pool count as its workers too.
    tbb::parallel_for(0, 64,
                      [](int) { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
    testkit::LogCapture outside;
    RunLines run;
    RunError error;
    {
        ScopedRunLog bound(run.logger(), &error, /*pool=*/true);
        CG_LOG_INFO("own: thread");
        std::thread([log = ScopedRunLog::current()] {
            bind_run_log_to_thread(log);
            CG_LOG_WARNING("own: started thread");
        }).join();
        std::thread([] { CG_LOG_INFO("stranger"); }).join();
        std::atomic<int> off_caller{0};
        const std::thread::id caller = std::this_thread::get_id();
        tbb::parallel_for(0, 256, [&](int i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (std::this_thread::get_id() != caller) ++off_caller;
            CG_LOG_INFO("own: pool %d", i);
        });
        EXPECT_GT(off_caller.load(), 0) << "no worker took part";
        CG_RUN_FAIL("denoise_file", "cannot open input '%s': %s", "a.mov", "gone");
        CG_RUN_FAIL("denoise_file_rgb", "write failed at frame %d", 3);
    }
    CG_LOG_INFO("after");
    EXPECT_EQ(outside.text(), "stranger\nafter\n");
    EXPECT_EQ(run.count("own: thread"), 1);
    EXPECT_EQ(run.count("own: started thread"), 1);
    EXPECT_EQ(run.count("own: pool "), 256);
    EXPECT_EQ(run.count("denoise_file: cannot open input 'a.mov': gone"), 1);
    EXPECT_EQ(run.count("denoise_file_rgb: write failed at frame 3"), 1);
    EXPECT_EQ(error.text, "cannot open input 'a.mov': gone");

    // Unbound, a failure is logged and fills no record.
    CG_RUN_FAIL("denoise_file", "unbound");
    EXPECT_EQ(outside.text(), "stranger\nafter\ndenoise_file: unbound\n");
    EXPECT_EQ(error.text, "cannot open input 'a.mov': gone");
}

}  // namespace
