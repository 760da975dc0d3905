#include "app/engine/HeadlessProgress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Clock = HeadlessProgress::Clock;
using std::chrono::milliseconds;

struct Shown {
    double at;  // seconds from the start
    std::string text;
};

// A run of `total` frames at a steady `fps`, the core reporting before each
// frame and once at the end, as it does.
std::vector<Shown> steady_run(bool terminal, int total, double fps) {
    HeadlessProgress progress(terminal);
    const Clock::time_point t0{};
    std::vector<Shown> shown;
    for (int done = 0; done <= total; ++done) {
        const double at = done / fps;
        const auto now = t0 + milliseconds(std::llround(at * 1000));
        if (auto text = progress.update(done, total, now)) shown.push_back({at, *text});
    }
    return shown;
}

}  // namespace

TEST(HeadlessProgress, TextGivesFrameSpeedAndTimeLeft) {
    const struct {
        int done, total;
        double fps;
        const char *text;
    } cases[] = {
        {0, 240, 0, "Frame 0/240 (0%)"},
        {24, 240, 23.5, "Frame 24/240 (10%), 23.5 fps, 0:10 left"},
        {239, 240, 20, "Frame 239/240 (99%), 20.0 fps, 0:01 left"},
        {240, 240, 20, "Frame 240/240 (100%), 20.0 fps"},
        {1000, 100000, 10, "Frame 1000/100000 (1%), 10.0 fps, 2:45:00 left"},
    };
    for (const auto &c : cases) EXPECT_EQ(HeadlessProgress::text(c.done, c.total, c.fps), c.text);
}

// The speed is that of the frames since the first report, not counting the
// set-up before it, and the time left follows from it.
TEST(HeadlessProgress, SpeedAndTimeLeftComeFromTheClock) {
    HeadlessProgress progress(false);
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::seconds(100);
    EXPECT_FALSE(progress.update(0, 200, t0).has_value());
    EXPECT_EQ(progress.update(100, 200, t0 + std::chrono::seconds(10)),
              "Frame 100/200 (50%), 10.0 fps, 0:10 left");
    EXPECT_EQ(progress.update(200, 200, t0 + std::chrono::seconds(25)),
              "Frame 200/200 (100%), 8.0 fps");
    // A second report of the end says nothing new.
    EXPECT_FALSE(progress.update(200, 200, t0 + std::chrono::seconds(26)).has_value());
}

// Plain lines (a file or a pipe): a tenth at a time on a short run, one at the
// end only when the whole run takes less than a second, and on a run of hours
// one now and then, bounded in number whatever the length.
TEST(HeadlessProgress, PlainLinesAreFewAndSteady) {
    std::vector<Shown> quick = steady_run(false, 50, 100);  // half a second
    ASSERT_EQ(quick.size(), 1u);
    EXPECT_EQ(quick[0].text, "Frame 50/50 (100%), 100.0 fps");

    std::vector<Shown> tenths = steady_run(false, 100, 5);  // 20 s
    ASSERT_EQ(tenths.size(), 10u);
    for (std::size_t i = 0; i < tenths.size(); ++i)
        EXPECT_EQ(tenths[i].text.rfind("Frame " + std::to_string(10 * (i + 1)) + "/100 (", 0), 0u)
            << tenths[i].text;

    std::vector<Shown> hours = steady_run(false, 100000, 10);  // nearly three hours
    EXPECT_GE(hours.size(), 90u);
    EXPECT_LE(hours.size(), 111u);
    for (std::size_t i = 1; i < hours.size(); ++i) EXPECT_LE(hours[i].at - hours[i - 1].at, 101);
    EXPECT_EQ(hours.back().text, "Frame 100000/100000 (100%), 10.0 fps");
}

// A terminal's line: drawn at once, then at most four times a second, and
// once more at the end.
TEST(HeadlessProgress, TerminalRedrawsAFewTimesASecond) {
    std::vector<Shown> shown = steady_run(true, 1000, 100);  // 10 s
    ASSERT_GE(shown.size(), 40u);
    EXPECT_LE(shown.size(), 42u);
    EXPECT_EQ(shown.front().text, "Frame 0/1000 (0%)");
    EXPECT_EQ(shown.back().text, "Frame 1000/1000 (100%), 100.0 fps");
    for (std::size_t i = 1; i + 1 < shown.size(); ++i)
        EXPECT_GE(shown[i].at - shown[i - 1].at, 0.25 - 1e-3);
}

// A run that ends short of its frames ends on the count it reached, though
// that came too soon after the line before to be shown then; once only.
TEST(HeadlessProgress, TheCountARunEndsOnIsSaidLast) {
    HeadlessProgress progress(false);
    const Clock::time_point t0{};
    EXPECT_FALSE(progress.unshown(t0).has_value());
    for (int done = 0; done <= 30; ++done)
        progress.update(done, 100, t0 + milliseconds(100 * done));
    EXPECT_EQ(progress.update(29, 100, t0 + milliseconds(3050)), std::nullopt);
    EXPECT_EQ(progress.unshown(t0 + milliseconds(3100)), "Frame 29/100 (29%), 9.4 fps, 0:08 left");
    EXPECT_FALSE(progress.unshown(t0 + milliseconds(3200)).has_value());
}
