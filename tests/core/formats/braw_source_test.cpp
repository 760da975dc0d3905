/*
 * Checks reading BRAW clips through the general frame source: the probes, opening, sequential
 * reads and closing. Frames of a synthetic scene are encoded, wrapped in a movie file in a
 * temporary directory and read back, with a direct decode of the same frame bytes as the
 * reference. Damage is done to the frame bytes before the movie is built, so its index stays
 * consistent with them. A read that fails on one frame returns FRAME_SOURCE_BAD_FRAME and still
 * moves on, while the end of the clip gives -1.
 */
#include <gtest/gtest.h>

#include "core/formats/braw/braw_dec.h"
#include "core/formats/braw/braw_source.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// frames[i] is the encoded form of scene.noisy[i], which lets a test compare a read with both the
// bytes and the original picture.
struct Clip {
    SceneClip scene;
    std::vector<std::vector<std::uint8_t>> frames;
};

// The scene pans, so successive frames differ and a frame read out of order would not match its
// reference.
Clip make_clip(int n) {
    Clip c{make_scene({.width = 64, .height = 32, .frames = n, .motion = Motion::Pan}), {}};
    c.frames = encode_braw_frames(braw_layout(64, 32, 2, 2, 16), c.scene.noisy);
    return c;
}

// Reference decode that bypasses the movie. The size is fixed at the 64 x 32 that make_clip()
// produces.
std::vector<std::uint16_t> decode_bytes(const std::vector<std::uint8_t> &f) {
    BrawDecoder dec;
    braw_decoder_init(&dec);
    std::vector<std::uint16_t> out(64 * 32);
    EXPECT_EQ(braw_decode_frame(&dec, f.data(), f.size(), out.data(), 64, 64, 32, nullptr), 0);
    braw_decoder_release(&dec);
    return out;
}

}  // namespace

TEST(BrawSource, ReadsFramesInOrderUntilTheLast) {
    TempDir dir;
    // The upper-case extension has to be recognised as well; the other tests use lower case.
    const std::string path = dir.file("clip.BRAW");
    const Clip clip = make_clip(3);
    write_file(path, build_braw_clip(clip.frames));

    EXPECT_EQ(probe_frame_count(path.c_str()), 3);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(probe_dimensions(path.c_str(), &w, &h), 0);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 32u);
    // Starting from 0 shows that the probe writes neutral gains of 1 even though it returns -1.
    float r = 0, b = 0;
    EXPECT_EQ(probe_wb_gains(path.c_str(), &r, &b), -1);
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(b, 1.0f);

    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    EXPECT_EQ(src.format, INPUT_FORMAT_BRAW);
    EXPECT_EQ(src.width, 64u);
    EXPECT_EQ(src.height, 32u);
    EXPECT_EQ(src.frame_count, 3u);
    EXPECT_FLOAT_EQ(src.fps, 24000.0f / 1001.0f);  // the movie's timescale over its delta
    std::vector<std::uint16_t> out(64 * 32);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(frame_source_read(&src, out.data()), 0) << i;
        // frame_index counts the frames consumed, so it is already 1 after frame 0 has been read.
        EXPECT_EQ(src.frame_index, static_cast<std::uint32_t>(i + 1));
        // Must match the direct decode exactly; the looser comparison with the scene then shows
        // that the right picture was coded.
        EXPECT_EQ(out, decode_bytes(clip.frames[static_cast<std::size_t>(i)]));
        EXPECT_GT(psnr16(out, clip.scene.noisy[static_cast<std::size_t>(i)]), 45);
    }
    // Reading past the end returns -1 and leaves frame_index at 3.
    EXPECT_EQ(frame_source_read(&src, out.data()), -1);
    EXPECT_EQ(src.frame_index, 3u);
    frame_source_close(&src);
    EXPECT_EQ(src.context, nullptr);
    // A second close must be harmless, and a read on a closed source returns -1.
    frame_source_close(&src);
    EXPECT_EQ(frame_source_read(&src, out.data()), -1);
}

TEST(BrawSource, BrokenClips) {
    TempDir dir;
    const std::string path = dir.file("clip.braw");
    const Clip clip = make_clip(3);

    // Frame 0 without a usable header: the clip takes its size from the
    // frames after it, and only that frame fails to read.
    std::vector<std::vector<std::uint8_t>> frames = clip.frames;
    // Byte 4 is the first letter of the header's "bmdf" tag.
    frames[0][4] = 'x';
    write_file(path, build_braw_clip(frames));
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    EXPECT_EQ(src.width, 64u);
    std::vector<std::uint16_t> out(64 * 32);
    EXPECT_EQ(frame_source_read(&src, out.data()), FRAME_SOURCE_BAD_FRAME);
    EXPECT_EQ(frame_source_read(&src, out.data()), 0);
    // The failed read has used up frame 0, so the next one delivers frame 1.
    EXPECT_EQ(out, decode_bytes(clip.frames[1]));
    frame_source_close(&src);
    // No frame with a usable header: the clip does not open and has no size.
    for (auto &f : frames) f[4] = 'x';
    write_file(path, build_braw_clip(frames));
    EXPECT_EQ(frame_source_open(&src, path.c_str()), -1);
    // The format is set even when opening fails, but context stays null, so there is nothing to
    // close before src is used again.
    EXPECT_EQ(src.format, INPUT_FORMAT_BRAW);
    EXPECT_EQ(src.context, nullptr);
    std::uint32_t w = 5, h = 6;
    EXPECT_EQ(probe_dimensions(path.c_str(), &w, &h), -1);
    // On failure the probe leaves the caller's values alone.
    EXPECT_EQ(w, 5u);
    // The count comes from the movie's index and does not need a readable frame.
    EXPECT_EQ(probe_frame_count(path.c_str()), 3);

    // No index at all.
    write_file(path, std::vector<std::uint8_t>(clip.frames[0]));
    // The file is a bare frame with no movie around it, so neither opening nor counting works.
    EXPECT_EQ(frame_source_open(&src, path.c_str()), -1);
    EXPECT_EQ(probe_frame_count(path.c_str()), -1);

    // Frame 1 claims a larger frame; frame 2's tile data are cut short. Each
    // read fails and passes over its frame.
    frames = clip.frames;
    // The height lies 14 bytes into the chunk, which starts at 256. The width stays 64, hence the
    // 64x40 in the message below.
    be_store_u16(frames[1].data() + 256 + 14, 40);
    frames[2].resize(frames[2].size() - 200);
    // The chunk size is brought down to the shortened length, so it agrees with the frame; what no
    // longer fits is the tile data the chunk describes.
    be_store_u32(frames[2].data() + 260, static_cast<std::uint32_t>(frames[2].size() - 256));
    write_file(path, build_braw_clip(frames));
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    ASSERT_EQ(frame_source_read(&src, out.data()), 0);
    LogCapture captured;
    EXPECT_EQ(frame_source_read(&src, out.data()), FRAME_SOURCE_BAD_FRAME);
    EXPECT_EQ(frame_source_read(&src, out.data()), FRAME_SOURCE_BAD_FRAME);
    const std::string err = captured.take();
    EXPECT_NE(err.find("BRAW: frame is 64x40, the output holds 64x32"), std::string::npos) << err;
    // Both bad frames count as consumed.
    EXPECT_EQ(src.frame_index, 3u);
    frame_source_close(&src);

    // The same cut frame read as frame 0 of its own clip.
    write_file(path, build_braw_clip({clip.frames[0], frames[2]}));
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    ASSERT_EQ(frame_source_read(&src, out.data()), 0);
    // Empties the capture, so that the message checked next can only come from the read of the cut
    // frame.
    captured.take();
    EXPECT_EQ(frame_source_read(&src, out.data()), FRAME_SOURCE_BAD_FRAME);
    EXPECT_NE(captured.take().find("BRAW: decode_tile("), std::string::npos);
    // The cut frame is the second of the two in this clip, after an intact one.
    EXPECT_EQ(src.frame_index, 2u);
    frame_source_close(&src);
}

TEST(BrawSource, FrameRateFromTheMovie) {
    TempDir dir;
    const std::string path = dir.file("rate.braw");
    const Clip clip = make_clip(1);
    // The rate is timescale over delta: 60000 / 1001 is about 59.94. With a delta of 0 there is
    // nothing to divide by, and the clip opens with a rate of 0.
    struct Case {
        std::uint32_t timescale, delta;
        float fps;
    } cases[] = {{25, 1, 25.0f}, {60000, 1001, 60000.0f / 1001.0f}, {24, 0, 0.0f}};
    for (const Case &c : cases) {
        MovieSpec m;
        m.timescale = c.timescale;
        m.sample_delta = c.delta;  // 0: no time-to-sample table
        write_file(path, build_braw_clip(clip.frames, m));
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0) << c.timescale;
        EXPECT_FLOAT_EQ(src.fps, c.fps) << c.timescale << "/" << c.delta;
        frame_source_close(&src);
    }
}
