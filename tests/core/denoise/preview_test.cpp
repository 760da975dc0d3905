/*
 * Runs the denoise preview twice on an in-memory DNG source, first lending it a frame header read
 * back from a movie written here, then an empty one. One header byte, flipped in the movie's
 * frame, tells which header each result started from. The lent run goes first, so a header left
 * over from it would show in the second.
 */
#include <gtest/gtest.h>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise_driver.h"
#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// The preview's frame keeps the source's frame header where the source lends
// one, and starts from the built-in one otherwise, whatever ran before.
TEST(Preview, KeepsTheSourcesFrameHeader) {
    const int w = 64, h = 32;
    const std::vector<std::uint16_t> frame(w * h, 20000);
    std::vector<std::uint8_t> built_in(prores_raw_max_frame_size(w, h));
    ASSERT_GT(prores_raw_encode_frame(frame.data(), w, h, built_in.data(), built_in.size()), 0);

    // A camera movie whose frame header differs from the built-in one.
    TempDir dir;
    const std::string mov = dir.file("camera.mov");
    std::vector<std::uint8_t> camera = built_in;
    const std::int64_t size =
        prores_raw_encode_frame(frame.data(), w, h, camera.data(), camera.size());
    // XOR with a nonzero value changes the byte whatever it was, so one header cannot satisfy both
    // final checks.
    camera[30] ^= 0x5A;
    MovWriter writer;
    ASSERT_EQ(mov_writer_open(&writer, mov.c_str(), w, h, 24.0), 0);
    // The buffer has the maximum frame size; only the first size bytes are the encoded frame.
    ASSERT_EQ(mov_writer_write_frame(&writer, camera.data(), static_cast<std::uint32_t>(size)), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(mov_writer_close(&writer), 0);
    testing::internal::GetCapturedStdout();
    std::vector<std::uint8_t> header;
    ASSERT_EQ(prores_raw_header_from_mov(mov.c_str(), &header), 0);

    const auto preview = [&](const std::vector<std::uint8_t> &lent) {
        MemorySourceSpec spec;
        spec.width = w;
        spec.height = h;
        spec.format = INPUT_FORMAT_DNG;
        spec.frames.assign(3, frame);
        FrameSource src;
        memory_source_open(&src, spec);
        src.meta.prores_raw_header = lent;
        DenoiseCConfig cfg{};
        cfg.window_size = 3;
        cfg.strength = 1.0f;
        std::vector<std::uint8_t> written;
        // EXPECT, not ASSERT: a fatal assertion returns void, which this value-returning lambda
        // cannot do.
        EXPECT_EQ(denoise_preview_run(&src, "clip", 1, cfg,
                                      [&](const std::uint8_t *bytes, std::size_t n) {
                                          written.assign(bytes, bytes + n);
                                          return 0;
                                      }),
                  0);
        frame_source_close(&src);
        return written;
    };
    const std::vector<std::uint8_t> kept = preview(header);
    const std::vector<std::uint8_t> plain = preview({});
    // Fatal, since a failed preview may leave the vector empty and byte 30 out of bounds.
    ASSERT_GT(kept.size(), 96u);
    ASSERT_GT(plain.size(), 96u);
    EXPECT_EQ(kept[30], camera[30]);
    EXPECT_EQ(plain[30], built_in[30]);
}
