// CineForm against Debian's ffmpeg (its cfhd decoder and encoder are written
// independently of ours): clips ffmpeg codes decode with our decoder as
// ffmpeg decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/formats/cineform/cineform_reader.h"
#include "core/formats/cineform/cineform_writer.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/cineform_bayer.h"
#include "tests/fixtures/cineform_clips.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Reads n little-endian samples from byte offset off, whatever the host's byte order. The caller
// must have checked that off + 2n bytes are there, as the tests do by comparing the buffer's size
// first.
std::vector<std::uint16_t> le_u16(const std::vector<std::uint8_t> &b, std::size_t off,
                                  std::size_t n) {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint16_t(b[off + 2 * i] | (b[off + 2 * i + 1] << 8));
    return v;
}

}  // namespace

TEST(CineformOracle, DecodesFfmpegClipsAsFfmpegDoes) {
    TempDir dir;
    // Of these heights only 68 is not a multiple of 8, so that case also covers a picture whose
    // coded rows outnumber the shown ones.
    struct Case {
        int w, h, quality;
    } cases[] = {{128, 72, 0}, {256, 144, 6}, {144, 96, 12}, {192, 68, 3}, {48, 32, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q" << c.quality);
        const std::string path = dir.file("ff.mov");
        ASSERT_TRUE(ffmpeg_make_cineform(path, c.w, c.h, c.quality, 2));
        const std::vector<std::uint8_t> ref = ffmpeg_decode_raw(path, "yuv422p10le");
        // A 4:2:2 frame has w x h luma samples and two chroma planes of half that, 2 x w x h
        // together. For 128x72 that is 18432 samples, or 36864 bytes a frame in ffmpeg's raw
        // output.
        const std::size_t frame_samples = std::size_t(c.w) * c.h * 2;
        ASSERT_EQ(ref.size(), 2 * frame_samples * 2);

        CineformReader *dec = nullptr;
        ASSERT_EQ(cineform_reader_open(&dec, path.c_str()), 0);
        CineformInfo info{};
        ASSERT_EQ(cineform_reader_get_info(dec, &info), 0);
        EXPECT_EQ(info.width, std::uint32_t(c.w));
        EXPECT_EQ(info.height, std::uint32_t(c.h));
        EXPECT_EQ(info.frame_count, 2u);
        EXPECT_FLOAT_EQ(info.fps, 24.0f);
        EXPECT_EQ(info.chroma_format, 1u);
        EXPECT_EQ(info.bayer, 0u);
        std::vector<std::uint16_t> ours(frame_samples);
        for (std::uint32_t f = 0; f < 2; ++f) {
            ASSERT_EQ(cineform_reader_read_frame(dec, f, ours.data()), 0);
            // The offset is in bytes, hence the factor 2 on top of the samples of the frames
            // before.
            const auto theirs = le_u16(ref, f * frame_samples * 2, frame_samples);
            int max_diff = 0;
            // Our reader left-justifies the 10-bit samples in 16 bits, so they are shifted down by
            // 6 before the comparison. The planes follow in the same order on both sides, and one
            // index serves luma and chroma.
            for (std::size_t i = 0; i < frame_samples; ++i)
                max_diff = std::max(max_diff, std::abs(int(ours[i] >> 6) - int(theirs[i])));
            // No tolerance: a difference of one 10-bit step in one sample fails the frame.
            EXPECT_LE(max_diff, 0) << "frame " << f;
        }
        cineform_reader_close(dec);
    }
}

// ffmpeg codes and decodes CineForm in the video range and says no range of
// its own: its black and white (Y 64 and 940, give or take the codec's loss)
// are our black and white. Each pixel is worked by hand from ffmpeg's own
// decoded planes with BT.709's video-range formula.
TEST(CineformOracle, FfmpegsVideoRangeReadsAsItsRgb) {
    TempDir dir;
    // A y_near of 0 means that the luma is not checked against a fixed value. The coloured case
    // relies on the conversion check alone.
    const struct {
        const char *colour;
        int y_near;
    } cases[] = {{"black", 64}, {"white", 940}, {"0x808080", 505}, {"0xC03020", 0}};
    constexpr int kW = 64, kH = 32;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.colour);
        const std::string path = dir.file("colour.mov");
        bool ok = false;
        run_ffmpeg({"-f", "lavfi", "-i",
                    std::string("color=c=") + c.colour + ":s=64x32:r=24:d=0.05,format=yuv422p10le",
                    "-c:v", "cfhd", "-y", path},
                   &ok);
        ASSERT_TRUE(ok);
        const std::vector<std::uint8_t> ref = ffmpeg_decode_raw(path, "yuv422p10le");
        // The short duration may yield more than one frame, so the size is only a lower bound. 64
        // x 32 x 4 bytes are the first frame, the one compared.
        ASSERT_GE(ref.size(), std::size_t{kW} * kH * 4);
        const std::vector<std::uint16_t> yuv = le_u16(ref, 0, std::size_t{kW} * kH * 2);

        FrameSource src;
        LogCapture captured;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        captured.take();
        // The clip is YCbCr in the file, yet the frame source presents it as RGB and must be read
        // with frame_source_read_rgb.
        ASSERT_EQ(src.is_rgb, 1);
        std::vector<std::uint16_t> out(std::size_t{kW} * kH * 3);
        ASSERT_EQ(frame_source_read_rgb(&src, out.data()), 0);
        frame_source_close(&src);
        // The first pixel, one inside a row and the last. Position 100 is x 36, y 1, so its Cb
        // sample is at 2048 + 32 + 18 = 2098 and its Cr sample 1024 further on.
        for (const int at : {0, 100, kW * kH - 1}) {
            const int x = at % kW, y = at / kW;
            // Video range puts black at 64 and white at 940, a span of 876. Chroma is centred on
            // 512 with a span of 896, so Cb and Cr lie around zero.
            const double Y = (yuv[static_cast<std::size_t>(at)] - 64) / 876.0;
            const std::size_t ci =
                std::size_t{kW} * kH + static_cast<std::size_t>(y * kW / 2 + x / 2);
            const double Cb = (yuv[ci] - 512) / 896.0;
            const double Cr = (yuv[ci + std::size_t{kW} * kH / 2] - 512) / 896.0;
            if (c.y_near) {
                EXPECT_NEAR(yuv[static_cast<std::size_t>(at)], c.y_near, 4);
            }
            // The inverse BT.709 matrix. The result can leave 0 to 1 for saturated or overshooting
            // samples, so it is clamped below before it is scaled to 16 bits.
            const double rgb[3] = {Y + 1.5748 * Cr, Y - 0.1873 * Cb - 0.4681 * Cr, Y + 1.8556 * Cb};
            // The output is planar: plane p starts at p x 64 x 32. The tolerance of 2 in 65535
            // leaves room for rounding only.
            for (int p = 0; p < 3; ++p)
                EXPECT_NEAR(
                    out[static_cast<std::size_t>(p) * kW * kH + static_cast<std::size_t>(at)],
                    std::clamp(rgb[p], 0.0, 1.0) * 65535, 2)
                    << "plane " << p << " at " << at;
        }
    }
}

namespace {

// Frames of ffmpeg's testsrc2 pattern as yuv422p10le planes: a picture with
// edges, gradients and text that neither side's code made.
std::vector<std::uint16_t> pattern_frames(int w, int h, int frames) {
    // ffmpeg writes the raw frames to its standard output. If it fails, the result is empty and
    // the caller's size check stops the test.
    bool ok = false;
    std::string raw = run_ffmpeg(
        {"-f", "lavfi", "-i",
         "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=24", "-frames:v",
         std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "yuv422p10le", "-"},
        &ok);
    if (!ok) return {};
    // The output arrives as chars, which may be signed. Copied into unsigned bytes first, a byte
    // of 0x80 or more cannot spread its sign into the high half of a sample.
    std::vector<std::uint8_t> b(raw.begin(), raw.end());
    return le_u16(b, 0, b.size() / 2);
}

}  // namespace

TEST(CineformOracle, FfmpegDecodesOurMoviesCloseToTheirInput) {
    TempDir dir;
    // The floors fall as the quality number rises, from 55 dB at 0 to 34 dB at 12: a higher number
    // means a coarser quantizer. The rates cover a whole one, a half one and two NTSC ones, which
    // must come out as exact fractions.
    struct Case {
        int w, h, quality;
        double fps;
        const char *rate;   // ffprobe's r_frame_rate
        double psnr_floor;  // dB over the 10-bit range, Y, Cb and Cr together
    } cases[] = {
        {256, 144, 0, 24.0, "24/1", 55},
        {192, 68, 6, 12.5, "25/2", 48},
        {48, 32, 12, 23.976, "24000/1001", 34},
        {320, 96, 3, 29.97, "30000/1001", 54},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q" << c.quality);
        const int frames = 3;
        const std::vector<std::uint16_t> input = pattern_frames(c.w, c.h, frames);
        const std::size_t fs = std::size_t(c.w) * c.h * 2;
        // Also catches a failed ffmpeg run, whose empty result would otherwise be read out of
        // bounds below.
        ASSERT_EQ(input.size(), fs * frames);

        const std::string path = dir.file("ours.mov");
        CineformWriter *w = nullptr;
        ASSERT_EQ(cineform_writer_open(&w, path.c_str(), c.w, c.h, c.quality, c.fps), 0);
        for (int f = 0; f < frames; ++f) {
            const std::uint16_t *y = input.data() + f * fs;
            // The planes lie back to back: Cb after w x h samples, Cr after another w / 2 x h. The
            // strides count samples, not bytes, and equal the plane widths because there is no row
            // padding.
            const std::uint16_t *planes[3] = {y, y + c.w * c.h, y + c.w * c.h + c.w / 2 * c.h};
            const std::int32_t strides[3] = {c.w, c.w / 2, c.w / 2};
            ASSERT_EQ(cineform_writer_write_frame(w, planes, strides), 0);
        }
        // The movie is handed to ffprobe and both decoders only once it is finished.
        ASSERT_EQ(cineform_writer_finish(w), 0);

        const std::string probe = run_ffprobe(path);
        EXPECT_EQ(probe_value(probe, "codec_name"), "cfhd");
        EXPECT_EQ(probe_value(probe, "width"), std::to_string(c.w));
        EXPECT_EQ(probe_value(probe, "height"), std::to_string(c.h));
        EXPECT_EQ(probe_value(probe, "r_frame_rate"), c.rate);
        EXPECT_EQ(probe_value(probe, "nb_read_frames"), std::to_string(frames));
        // Three frames at 12.5 a second last 0.24 s. The margin of a millisecond covers the
        // rounding of the movie's time units and of rates such as 23.976.
        EXPECT_NEAR(std::stod(probe_value(probe, "duration")), frames / c.fps, 1e-3);

        const std::vector<std::uint8_t> ref = ffmpeg_decode_raw(path, "yuv422p10le");
        ASSERT_EQ(ref.size(), fs * frames * 2);
        const std::vector<std::uint16_t> theirs = le_u16(ref, 0, fs * frames);
        // One figure over the three planes of the three frames, with the 10-bit peak of 1023.
        const double psnr = psnr_u16(theirs.data(), input.data(), fs * frames, 1023.0);
        EXPECT_GE(psnr, c.psnr_floor);

        // Our decoder reads the movie as ffmpeg does.
        CineformReader *dec = nullptr;
        ASSERT_EQ(cineform_reader_open(&dec, path.c_str()), 0);
        std::vector<std::uint16_t> ours(fs);
        for (int f = 0; f < frames; ++f) {
            ASSERT_EQ(cineform_reader_read_frame(dec, f, ours.data()), 0);
            int max_diff = 0;
            // ffmpeg's output holds the frames one after another, so frame f starts at f x fs.
            // Both decoders read the same lossy file and must agree exactly, though neither
            // matches the input.
            for (std::size_t i = 0; i < fs; ++i)
                max_diff =
                    std::max(max_diff, std::abs(int(ours[i] >> 6) - int(theirs[f * fs + i])));
            EXPECT_EQ(max_diff, 0) << "frame " << f;
        }
        cineform_reader_close(dec);
        std::printf("%dx%d q%d: PSNR %.2f dB\n", c.w, c.h, c.quality, psnr);
    }
}

// Hand-built Bayer samples (G, R-G, B-G, G1-G2 channels of 12 bits) decode
// with our decoder as with ffmpeg's, which scales them to 16 bits; on odd
// sizes up to the last column and row (ffmpeg reads channels whose size is
// a multiple of 8 only).
TEST(CineformOracle, BayerSamplesDecodeAsFfmpegDecodesThem) {
    TempDir dir;
    struct Case {
        // The odd sizes round up to channels of 64x32 and 128x24 cells, so their sides stay
        // multiples of 8 and ffmpeg can still act as the reference.
        int w, h;
    } cases[] = {{128, 64}, {160, 80}, {256, 48}, {127, 64}, {128, 63}, {255, 47}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        MovieSpec movie;
        movie.codec = "CFHD";
        movie.width = c.w;
        movie.height = c.h;
        const std::vector<std::vector<std::uint16_t>> mosaics = bayer_scene_mosaics(c.w, c.h, 2);
        for (const auto &m : mosaics) {
            BayerSampleSpec spec;
            // Splits the mosaic into the four coded channels. The whole sample is then built by
            // the fixture, so our encoder takes no part in this test.
            bayer_channels(m, c.w, c.h, &spec);
            movie.samples.push_back(build_bayer_sample(spec));
        }
        const std::string path = dir.file("bayer.mov");
        write_file(path, build_movie(movie));

        const std::vector<std::uint8_t> ref = ffmpeg_decode_raw(path, "bayer_rggb16le");
        const std::size_t n = std::size_t(c.w) * c.h;
        // ffmpeg makes its frame of whole 2x2 cells, an odd size rounded up:
        // ours is its top left.
        const int rw = c.w + (c.w & 1), rh = c.h + (c.h & 1);
        const std::size_t rn = std::size_t(rw) * rh;
        // Two frames of rn samples with two bytes each. For 127x64 the reference is 128 wide,
        // which makes 8192 samples a frame against our 8128.
        ASSERT_EQ(ref.size(), 2 * rn * 2);
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        EXPECT_EQ(src.is_rgb, 0);
        EXPECT_EQ(src.width, std::uint32_t(c.w));
        EXPECT_EQ(src.height, std::uint32_t(c.h));
        std::vector<std::uint16_t> ours(n);
        for (int f = 0; f < 2; ++f) {
            // The frame source takes no frame number and moves on by one with each successful
            // read, so the loop depends on reading in order.
            ASSERT_EQ(frame_source_read(&src, ours.data()), 0);
            const auto theirs = le_u16(ref, f * rn * 2, rn);
            int max_ffmpeg = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Maps our index to the wider reference row. At 127x64 our sample 127 is the first
                // of row 1 and maps to 128, past the extra column.
                const std::size_t t = i / c.w * rw + i % c.w;
                max_ffmpeg =
                    std::max(max_ffmpeg, std::abs(int(ours[i] >> 4) - int(theirs[t] >> 4)));
            }
            // Left-justified to 16 bits, as ffmpeg delivers them too.
            EXPECT_EQ(max_ffmpeg, 0) << "frame " << f;
            std::vector<std::uint16_t> coded(n);
            for (std::size_t i = 0; i < n; ++i) coded[i] = static_cast<std::uint16_t>(ours[i] >> 4);
            // Agreement with ffmpeg would not show a mistake that both share, so the result is
            // also held against the mosaic that was coded, on its 12-bit scale.
            EXPECT_GE(psnr_u16(coded.data(), mosaics[f].data(), n, 4095.0), 36.0) << "frame " << f;
        }
        // Both frames have been read, so a third read must fail.
        EXPECT_NE(frame_source_read(&src, ours.data()), 0);
        frame_source_close(&src);
    }
}

// ffmpeg codes 12-bit RGB as a CineForm format of its own; the decoder
// refuses it with a message instead of converting planes it never wrote.
TEST(CineformOracle, RgbCodedClipsAreRefused) {
    TempDir dir;
    const std::string path = dir.file("rgb.mov");
    ASSERT_TRUE(ffmpeg_make_cineform(path, 64, 32, 0, 1, "gbrp12le"));
    // Captured from before the first open, as the refusal may be logged by either of the two calls
    // that fail.
    LogCapture captured;
    FrameSource src;
    // The open fails, but the format is already set, so a caller can tell a refused CineForm clip
    // from an unknown file.
    EXPECT_EQ(frame_source_open(&src, path.c_str()), -1);
    EXPECT_EQ(src.format, INPUT_FORMAT_CINEFORM);
    CineformReader *dec = nullptr;
    // The reader itself still opens the clip and reports chroma format 2. There the refusal comes
    // with the decode, so a successful open does not promise readable frames.
    ASSERT_EQ(cineform_reader_open(&dec, path.c_str()), 0);
    EXPECT_EQ(dec->info.chroma_format, 2u);
    std::vector<std::uint16_t> out(64 * 32 * 3);
    EXPECT_EQ(cineform_reader_read_frame_rgb(dec, 0, out.data()), -1);
    cineform_reader_close(dec);
    const std::string err = captured.take();
    EXPECT_NE(err.find("cineform_dec: encoded format 3 is not supported"), std::string::npos)
        << err;
}
