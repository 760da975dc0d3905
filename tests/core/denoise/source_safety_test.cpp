#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/denoise/denoise.h"
#include "core/formats/input_formats.h"
#include "core/formats/output_formats.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// An output naming the source (itself, through a link, or another name of its
// inode) is refused before anything is opened, and the source keeps its bytes.
TEST(SourceSafety, OutputThatIsTheInputIsRefused) {
    TempDir dir;
    const AriSpec spec;
    const std::string clip = dir.file("clip.ari");
    const std::vector<std::uint8_t> bytes =
        ari_file(spec, ari_test_samples(spec.width, spec.height, spec.bit_depth, 7));
    write_file(clip, bytes);
    ASSERT_EQ(::symlink(clip.c_str(), dir.file("link.ari").c_str()), 0);
    ASSERT_EQ(::link(clip.c_str(), dir.file("hard.ari").c_str()), 0);

    DenoiseCConfig cfg{};
    for (const std::string &out :
         {clip, dir.file("link.ari"), dir.file("hard.ari"), dir.path() + "/./clip.ari"}) {
        EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_OUTPUT)
            << out;
        EXPECT_EQ(read_file(clip), bytes) << out;
    }
}

// A format the source cannot be written as is refused before the output exists.
TEST(SourceSafety, FormatsTheSourceCannotBeWrittenAsAreRefused) {
    TempDir dir;
    const AriSpec spec;
    const std::string clip = dir.file("clip.ari");
    write_file(clip, ari_file(spec, ari_test_samples(spec.width, spec.height, spec.bit_depth, 3)));
    for (OutputFormat f : {OUTPUT_FORMAT_EXR, OUTPUT_FORMAT_DNG, OUTPUT_FORMAT_BRAW}) {
        DenoiseCConfig cfg{};
        cfg.output_format = f;
        const std::string out = dir.file("out" + std::to_string(f));
        EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_OUTPUT)
            << f;
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << f;
    }
    for (OutputFormat f : {OUTPUT_FORMAT_DNG, OUTPUT_FORMAT_BRAW})
        EXPECT_NE(output_format_refusal(f, INPUT_FORMAT_PRORES_RAW_MOV, true), nullptr);
    EXPECT_EQ(output_format_refusal(OUTPUT_FORMAT_EXR, INPUT_FORMAT_PRORES_RAW_MOV, true), nullptr);
    EXPECT_EQ(output_format_refusal(OUTPUT_FORMAT_DNG, INPUT_FORMAT_DNG, false), nullptr);
    EXPECT_EQ(output_format_refusal(OUTPUT_FORMAT_BRAW, INPUT_FORMAT_BRAW, false), nullptr);
}

TEST(SourceSafety, OpenFailuresSayWhy) {
    TempDir dir;
    ::mkdir(dir.file("empty").c_str(), 0755);
    write_file(dir.file("junk.mov"), std::vector<std::uint8_t>(100, 7));
    const struct {
        std::string input;
        const char *reason;
    } cases[] = {{dir.file("missing.mov"), "No such file or directory"},
                 {dir.file("empty"), "no frames this program reads in the folder"},
                 {dir.file("junk.mov"), "not a clip this program reads, or damaged"}};
    for (const auto &c : cases) {
        DenoiseCConfig cfg{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(denoise_file(c.input.c_str(), dir.file("o.mov").c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_INPUT);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("cannot open input '" + c.input + "': " + c.reason), std::string::npos)
            << err;
    }
}
