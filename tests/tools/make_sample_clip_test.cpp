// The sample clip writer's command line: help and mistakes never become a
// file, and a good call writes a clip the reader opens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Takes the arguments by value, so putting the program's path in front leaves the caller's list
// unchanged.
ChildResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), CG_BINARY_DIR "/make_sample_clip");
    return run_child(args, 60000, 1 << 16, true);
}

TEST(MakeSampleClip, HelpAndMistakesWriteNothing) {
    const ChildResult help = tool({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(help.output.rfind("usage: make_sample_clip <output.mov>", 0), 0u) << help.output;
    EXPECT_EQ(tool({"-h"}).exit_status, 0);
    EXPECT_NE(access("--help", F_OK), 0) << "a file named --help was written";

    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{}, "no output file given"},
        {{"--frames"}, "missing value after --frames"},
        {{"--fps", "24"}, "unknown option --fps"},
        {{"a.mov", "b.mov"}, "more than one output: b.mov"},
    };
    // Each mistake must give status 2 and name what was wrong; with two outputs, the second one is
    // named.
    for (const Case &c : cases) {
        const ChildResult r = tool(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.says;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // The first name was acceptable by itself, so this shows the arguments are checked before the
    // output is created.
    EXPECT_NE(access("a.mov", F_OK), 0);
}

TEST(MakeSampleClip, WritesTheClipItWasAskedFor) {
    testkit::TempDir dir;
    const std::string out = dir.file("clip.mov");
    // The output name stands between two options, so its position must not matter.
    const ChildResult r = tool({"--size", "64x32", out, "--frames", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    FrameSource src{};
    ASSERT_EQ(frame_source_open(&src, out.c_str()), 0);
    EXPECT_EQ(src.width, 64u);
    EXPECT_EQ(src.height, 32u);
    EXPECT_EQ(src.frame_count, 3u);
    // Reached only after a successful open, since a failed ASSERT leaves the test.
    frame_source_close(&src);
}

}  // namespace
