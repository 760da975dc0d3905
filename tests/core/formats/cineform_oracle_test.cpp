// CineForm against Debian's ffmpeg (its cfhd decoder and encoder are written
// independently of ours): clips ffmpeg codes decode with our decoder as
// ffmpeg decodes them.
#include <gtest/gtest.h>

#include <cstring>

#include "core/formats/cineform_dec.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/cineform_clips.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

std::vector<std::uint16_t> le_u16(const std::vector<std::uint8_t> &b, std::size_t off,
                                  std::size_t n) {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint16_t(b[off + 2 * i] | (b[off + 2 * i + 1] << 8));
    return v;
}

}  // namespace

TEST(CineformOracle, DecodesFfmpegClipsAsFfmpegDoes) {
    TempDir dir;
    struct Case {
        int w, h, quality;
    } cases[] = {{128, 72, 0}, {256, 144, 6}, {144, 96, 12}, {192, 68, 3}, {48, 32, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q" << c.quality);
        const std::string path = dir.file("ff.mov");
        ASSERT_TRUE(ffmpeg_make_cineform(path, c.w, c.h, c.quality, 2));
        const std::vector<std::uint8_t> ref = ffmpeg_decode_raw(path, "yuv422p10le");
        const std::size_t frame_samples = std::size_t(c.w) * c.h * 2;
        ASSERT_EQ(ref.size(), 2 * frame_samples * 2);

        CineformDecoder *dec = nullptr;
        ASSERT_EQ(cineform_dec_open(&dec, path.c_str()), 0);
        CineformInfo info{};
        ASSERT_EQ(cineform_dec_get_info(dec, &info), 0);
        EXPECT_EQ(info.width, std::uint32_t(c.w));
        EXPECT_EQ(info.height, std::uint32_t(c.h));
        EXPECT_EQ(info.frame_count, 2u);
        EXPECT_FLOAT_EQ(info.fps, 24.0f);
        EXPECT_EQ(info.chroma_format, 1u);
        EXPECT_EQ(info.bayer, 0u);
        std::vector<std::uint16_t> ours(frame_samples);
        for (std::uint32_t f = 0; f < 2; ++f) {
            ASSERT_EQ(cineform_dec_decode_frame(dec, f, ours.data()), 0);
            const auto theirs = le_u16(ref, f * frame_samples * 2, frame_samples);
            int max_diff = 0;
            for (std::size_t i = 0; i < frame_samples; ++i)
                max_diff = std::max(max_diff, std::abs(int(ours[i] >> 6) - int(theirs[i])));
            EXPECT_LE(max_diff, 0) << "frame " << f;
        }
        cineform_dec_close(dec);
    }
}
