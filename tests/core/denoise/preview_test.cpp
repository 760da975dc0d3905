#include <gtest/gtest.h>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise_driver.h"
#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

TEST(Preview, StartsFromTheBuiltInFrameHeader) {
    const int w = 64, h = 32;
    const std::vector<std::uint16_t> frame(w * h, 20000);
    std::vector<std::uint8_t> built_in(prores_raw_max_frame_size(w, h));
    prores_raw_reset_header_template();
    ASSERT_GT(prores_raw_encode_frame(frame.data(), w, h, built_in.data(), built_in.size()), 0);

    // A camera movie whose frame header differs from the built-in one.
    TempDir dir;
    const std::string mov = dir.file("camera.mov");
    std::vector<std::uint8_t> camera = built_in;
    const std::int64_t size =
        prores_raw_encode_frame(frame.data(), w, h, camera.data(), camera.size());
    camera[30] ^= 0x5A;
    MovWriter writer;
    ASSERT_EQ(mov_writer_open(&writer, mov.c_str(), w, h, 24.0), 0);
    ASSERT_EQ(mov_writer_write_frame(&writer, camera.data(), static_cast<std::uint32_t>(size)), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(mov_writer_close(&writer), 0);
    ASSERT_EQ(set_frame_header_from_mov(mov.c_str()), 0);
    testing::internal::GetCapturedStdout();

    // A preview of a clip that is not ProRes RAW does not carry that header.
    MemorySourceSpec spec;
    spec.width = w;
    spec.height = h;
    spec.format = INPUT_FORMAT_DNG;
    spec.frames.assign(3, frame);
    FrameSource src;
    memory_source_open(&src, spec);
    DenoiseCConfig cfg{};
    cfg.window_size = 3;
    cfg.strength = 1.0f;
    std::vector<std::uint8_t> written;
    EXPECT_EQ(denoise_preview_run(&src, "clip", 1, cfg,
                                  [&](const std::uint8_t *bytes, std::size_t n) {
                                      written.assign(bytes, bytes + n);
                                      return 0;
                                  }),
              0);
    frame_source_close(&src);
    ASSERT_GT(written.size(), 96u);
    EXPECT_EQ(written[30], built_in[30]);
    prores_raw_reset_header_template();
}
