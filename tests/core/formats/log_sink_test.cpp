#include "core/formats/io/log_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

}  // namespace
