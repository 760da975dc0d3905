/*
 * Exercises a ProRes RAW frame encoder on synthetic 16-bit frames. Coded bytes are judged in three
 * ways: by decoding them and comparing pictures, by reading header fields at fixed offsets, and by
 * walking the entropy-coded components by hand with the decoder's bit reader. Small helpers build
 * the frames and wrap the encode and decode calls, so a failed call is reported there as well as
 * in the test that made it. The thread count comes from an environment variable, which is
 * process-wide state and has to be put back after a test changes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tbb/info.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <span>

#include "core/formats/io/byte_io.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_raw_frames.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

using Frame = std::vector<std::uint16_t>;

// The buffer gets the library's stated maximum and is then cut to the returned length, so size()
// on the result is the coded frame size. A failed encode is recorded without stopping the test and
// gives an empty vector.
std::vector<std::uint8_t> encode(const Frame &f, int w, int h,
                                 std::span<const std::uint8_t> header = {}) {
    std::vector<std::uint8_t> out(prores_raw_max_frame_size(static_cast<std::uint32_t>(w), h));
    const std::int64_t n = prores_raw_encode_frame(f.data(), static_cast<std::uint32_t>(w), h,
                                                   out.data(), out.size(), header);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The output starts zeroed, so samples the decoder leaves unwritten read as 0 and show up in the
// comparison.
Frame decode(const std::vector<std::uint8_t> &bytes, int w, int h) {
    Frame out(static_cast<std::size_t>(w) * h, 0);
    EXPECT_EQ(prores_raw_decode_frame(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                      out.data(), w, h),
              0);
    return out;
}

Frame scene_frame(int w, int h, std::uint64_t seed = 1, float read_sigma = 400.0f) {
    SceneParams p;
    p.width = w;
    p.height = h;
    p.frames = 1;
    p.seed = seed;
    p.read_sigma = read_sigma;
    return make_scene(p).noisy[0];
}

// Calls f row by row, left to right, so a callback that draws random numbers gives the same frame
// for the same generator state. Results are clamped to 16 bits: the 256x48 gradient below would
// reach 4096 + 200 * 255 + 300 * 47 = 69196 in its last corner and is held at 65535.
Frame pattern(int w, int h, const std::function<int(int, int)> &f) {
    Frame out(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint16_t>(std::clamp(f(x, y), 0, 65535));
    return out;
}

// Restores PRORES_THREADS when a test changes it.
struct ThreadsEnv {
    ThreadsEnv() {
        const char *v = std::getenv("PRORES_THREADS");
        // The value is copied because the pointer from getenv may not survive a later setenv or
        // unsetenv.
        if (v) saved = v, had = true;
    }
    // Runs on an early return from a failed ASSERT too, so later tests see the setting they
    // started with.
    ~ThreadsEnv() {
        if (had)
            setenv("PRORES_THREADS", saved.c_str(), 1);
        else
            unsetenv("PRORES_THREADS");
    }
    std::string saved;
    // Tells a variable that was set but empty from one that was absent; saved is empty in both
    // cases.
    bool had = false;
};

}  // namespace

// Round trips through the decoder. The codec keeps 12 bits and quantises
// with a step of 7 in an orthonormal transform domain (about 65.7 dB at
// best); the range fit gives up a few dB more on strongly textured blocks.
TEST(ProresRawEnc, RoundTripsKeepThePicture) {
    struct Case {
        const char *name;
        int w, h;
        Frame frame;
        // Lowest accepted PSNR over the whole frame. The flat case can ask for 90 because 20000 is
        // 1250 * 16 and loses nothing in the narrowing to 12 bits.
        double floor_db;
    };
    // The noise cases share this generator and the braced list is evaluated in order, so adding or
    // moving a case that draws from it changes the frames after it.
    std::mt19937 rng(5);
    std::vector<Case> cases = {
        {"flat", 256, 32, pattern(256, 32, [](int, int) { return 20000; }), 90},
        {"gradient", 256, 48,
         pattern(256, 48, [](int x, int y) { return 4096 + 200 * x + 300 * y; }), 64},
        {"pure noise", 128, 32,
         pattern(128, 32, [&](int, int) { return 4096 + static_cast<int>(rng() % 50000); }), 58},
        {"near clipped", 256, 32,
         pattern(256, 32,
                 [&](int x, int) { return 65535 - static_cast<int>(rng() % 600) - (x % 2) * 300; }),
         58},
        {"noisy scene", 256, 192, scene_frame(256, 192), 59},
        {"clean low-noise scene", 256, 192, scene_frame(256, 192, 3, 20.0f), 59},
        {"odd tile count, 368 wide", 368, 48, scene_frame(368, 48), 57},
        {"128-column tiles, 192 wide", 192, 32, scene_frame(192, 32), 57},
        {"2 + 1 partial tiles, 48 wide", 48, 32, scene_frame(48, 32), 57},
        {"1080 lines", 64, 1080, scene_frame(64, 1080), 57},
        {"2160 lines", 32, 2160, scene_frame(32, 2160), 57},
    };
    for (const Case &c : cases) {
        const auto bytes = encode(c.frame, c.w, c.h);
        const Frame back = decode(bytes, c.w, c.h);
        const double psnr = psnr16(c.frame, back);
        EXPECT_GE(psnr, c.floor_db) << c.name;
        // Every row is coded, the last rows of a partial tile row included.
        const std::size_t tail = static_cast<std::size_t>(c.w) * std::min(8, c.h);
        // The tail gets its own check because a whole-frame mean hides it: 1080 lines are 67 tile
        // rows of 16 and one of 8, and an error confined to those 8 lines is diluted 135 times.
        const Frame a(c.frame.end() - static_cast<std::ptrdiff_t>(tail), c.frame.end());
        const Frame b(back.end() - static_cast<std::ptrdiff_t>(tail), back.end());
        EXPECT_GE(psnr16(a, b), c.floor_db - 3) << c.name << " (last rows)";
    }
}

// The codec keeps 12 bits: a sample comes back as the nearest multiple of 16,
// never cut down to the one below (which left outputs 7.5 DN low on average).
TEST(ProresRawEnc, NarrowsSamplesByRounding) {
    const struct {
        int value, back;
    } flats[] = {{20000, 20000}, {20007, 20000}, {20008, 20016}, {20015, 20016}, {100, 96}};
    // 20007 is 7 above a multiple of 16 and goes down, 20008 is halfway and goes up, and 100 is 6
    // * 16 + 4 and becomes 96.
    for (const auto &c : flats) {
        const Frame f = pattern(256, 32, [&](int, int) { return c.value; });
        const Frame back = decode(encode(f, 256, 32), 256, 32);
        for (std::size_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(back[i], c.back) << c.value << " at " << i;
    }
    // A noise-free ramp through every low-bit pattern: no bias either way.
    const Frame ramp = pattern(256, 64, [](int x, int y) { return 3000 + 37 * x + 101 * y; });
    const Frame back = decode(encode(ramp, 256, 64), 256, 64);
    double sum = 0;
    for (std::size_t i = 0; i < ramp.size(); ++i) sum += double(back[i]) - ramp[i];
    // The step of 37 is odd, so 16 neighbouring samples take each low four-bit value once.
    // Rounding halves up gives errors from -7 to +8 that average +0.5, inside the tolerance, while
    // cutting down would average -7.5.
    EXPECT_NEAR(sum / static_cast<double>(ramp.size()), 0.0, 1.0);
}

// What the header says about our frames, whatever the template carries.
TEST(ProresRawEnc, HeaderAndTilingByWidth) {
    struct Case {
        int width;
        int version, align;
        std::size_t tiles_x;
    } cases[] = {
        {1920, 1, 4, 8},  {2048, 1, 4, 8},  {2880, 1, 4, 12}, {3840, 1, 4, 15},
        {4096, 1, 4, 16}, {4480, 1, 4, 18}, {5760, 1, 4, 23}, {6144, 1, 4, 24},
        {192, 0, 3, 2},   {48, 1, 4, 2},    {368, 1, 4, 4},   {16, 1, 4, 1},
    };
    for (const Case &c : cases) {
        const Frame f = scene_frame(c.width, 16, 2);
        const auto bytes = encode(f, c.width, 16);
        ASSERT_GE(bytes.size(), 96u);
        // The first four bytes hold the length of the whole frame, themselves included.
        EXPECT_EQ(be_load_u32(&bytes[0]), bytes.size()) << c.width;
        EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "prrf");
        // These 88 bytes follow the 8 bytes of size and tag, which puts the table of tile sizes at
        // offset 96.
        EXPECT_EQ(be_load_u16(&bytes[8]), 88);
        EXPECT_EQ(bytes[11], c.version) << c.width;
        EXPECT_EQ(be_load_u16(&bytes[16]), c.width);
        EXPECT_EQ(be_load_u16(&bytes[18]), 16);
        // Bit 0 is clear because no matrix is written. Bits 1 to 3 hold the full tile width as a
        // power of two in 16-column blocks: 4 means 256 columns, 3 means 128.
        const unsigned flags = be_load_u16(&bytes[78]);
        EXPECT_EQ(flags & 1u, 0u) << c.width;
        EXPECT_EQ((flags >> 1) & 7u, static_cast<unsigned>(c.align)) << c.width;
        // Columns left over after the full tiles are split into power-of-two tiles: 368 is 256 +
        // 64 + 32 + 16, four tiles, and 1920 is seven of 256 and one of 128, eight tiles.
        EXPECT_EQ(prores_raw_tile_columns(c.width, c.align).size(), c.tiles_x) << c.width;
        EXPECT_GE(psnr16(f, decode(bytes, c.width, 16)), 57) << c.width;
    }
}

TEST(ProresRawEnc, RefusesSizesItCannotWrite) {
    // Holds more samples than any size tried below, so the refusals do not depend on a short
    // input.
    Frame f(200 * 64, 1000);
    std::vector<std::uint8_t> out(1 << 20);
    struct Case {
        std::uint32_t w;
        std::int32_t h;
        const char *message;
    } cases[] = {{100, 64, "frame width 100 is not a multiple of 16"},
                 {0, 64, "frame width 0"},
                 {64, 33, "frame height 33 is not even"},
                 {64, 0, "frame height 0"}};
    for (const Case &c : cases) {
        LogCapture captured;
        EXPECT_EQ(prores_raw_encode_frame(f.data(), c.w, c.h, out.data(), out.size()), -1);
        EXPECT_THAT(captured.take(), HasSubstr(c.message));
    }
    // Too small an output buffer.
    LogCapture captured;
    // 64x64 is one tile column by four rows, so the 96 header bytes and 8 bytes of tile sizes
    // leave only 6 of the 110 for tile data.
    EXPECT_EQ(prores_raw_encode_frame(f.data(), 64, 64, out.data(), 110), -1);
    EXPECT_THAT(captured.take(), HasSubstr("ERROR: Output buffer overflow at tile"));
}

TEST(ProresRawEnc, ThreadCountDoesNotChangeTheBytes) {
    ThreadsEnv restore;
    const Frame f = scene_frame(368, 96, 4);
    // The reference is made with the variable unset, so the default thread count is compared with
    // the others too.
    unsetenv("PRORES_THREADS");
    const auto reference = encode(f, 368, 96);
    for (const char *v : {"1", "3", "64", "0", "-2", "abc"}) {
        setenv("PRORES_THREADS", v, 1);
        ProresRawEncoder enc;
        ASSERT_EQ(prores_raw_encoder_init(&enc, 368, 96), 0);
        // atoi gives 0 for "abc", so it joins "0" and "-2" in the branch that only requires at
        // least one thread.
        const int asked = std::atoi(v);
        if (asked >= 1) {
            // Never more than the tiles or the machine's cores.
            EXPECT_EQ(enc.threads,
                      std::min({asked, enc.tile_count, tbb::info::default_concurrency()}));
        } else {
            EXPECT_GE(enc.threads, 1);
        }
        std::vector<std::uint8_t> out(prores_raw_max_frame_size(368, 96));
        // The second pass reuses the same encoder and buffer, so state left over from the first
        // frame would show as different bytes.
        for (int rep = 0; rep < 2; ++rep) {  // an encoder serves several frames
            const std::int64_t n =
                prores_raw_encoder_encode(&enc, f.data(), out.data(), out.size());
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), reference) << v;
        }
        prores_raw_encoder_free(&enc);
    }
}

// Every component ends with a zero run that reaches its last position: a
// decoder that reads until the position runs out, never looking at how many
// bits are left, ends inside the component's last byte.
TEST(ProresRawEnc, ComponentsEndAtTheirLastPosition) {
    const Frame f = scene_frame(368, 40, 6);
    // A constant frame covers the extreme where a component is little more than one long zero run.
    const Frame flat(368 * 40, 30000);
    for (const Frame *frame : {&f, &flat}) {
        const auto bytes = encode(*frame, 368, 40);
        const auto cols = prores_raw_tile_columns(368, bytes[11] == 1 ? 4 : 3);
        // 40 lines make three tile rows, the last only 8 lines high.
        const int tiles = static_cast<int>(cols.size()) * 3;
        // Tile data starts after the header and a table of two-byte tile sizes, and the tiles
        // follow each other without gaps.
        std::size_t off = 96 + 2 * static_cast<std::size_t>(tiles);
        for (int i = 0; i < tiles; ++i) {
            const std::size_t size = be_load_u16(&bytes[96 + 2 * i]);
            const std::uint8_t *t = &bytes[off];
            const int hl = t[0] >> 3;
            const std::size_t s2 = be_load_u16(t + 2), s1 = be_load_u16(t + 4),
                              s3 = be_load_u16(t + 6);
            // Three component sizes are stored and the fourth is what remains: a 1000-byte tile
            // with an 8-byte header and sizes 300, 200 and 250 leaves 242.
            const std::size_t sizes[4] = {s2, s1, s3, size - hl - s2 - s1 - s3};
            const int n = cols[static_cast<std::size_t>(i) % cols.size()].blocks;
            std::size_t at = static_cast<std::size_t>(hl);
            for (std::size_t comp_size : sizes) {
                ProresRawBitReader br;
                prores_raw_bit_reader_init(&br, t + at, static_cast<std::int32_t>(comp_size));
                // The first n values, one for each block, come before the rest. The first two use
                // fixed codebooks; after that the previous value picks the codebook, so 5 selects
                // entry 3 and anything from 23 up selects entry 12.
                std::uint32_t v = prores_raw_read_codeword(&br, 700);
                for (int b = 1; b < n; ++b)
                    v = prores_raw_read_codeword(
                        &br, b == 1
                                 ? 100
                                 : kProresRawDcCodebook[std::min<std::uint32_t>((v + 1) >> 1, 12)]);
                // The adaptive codebooks restart for each component, so no component depends on
                // another having been read.
                std::uint32_t rcb = 66, lcb = 49, zcb = 0;
                // p counts positions across the whole component. With n = 1 and nothing but zeros
                // it starts at 1, reads r = 0, then z = 62, and 1 + 62 + 1 = 64 ends the loop.
                int p = n;
                while (p < 64 * n) {
                    ASSERT_GT(prores_raw_bits_left(&br), 0) << "ran out of bits in tile " << i;
                    const int r = static_cast<int>(prores_raw_read_codeword(&br, rcb));
                    for (int k = 0; k < r && p + k < 64 * n; ++k) {
                        const std::uint32_t l = prores_raw_read_codeword(&br, lcb);
                        prores_raw_read_bits(&br, 1);
                        lcb = kProresRawLevelCodebook[std::min<std::uint32_t>(l, 94)];
                    }
                    p += r;
                    if (p >= 64 * n) break;
                    ASSERT_GT(prores_raw_bits_left(&br), 0) << "ran out of bits in tile " << i;
                    const std::uint32_t z = prores_raw_read_codeword(&br, zcb);
                    // The zero run is stored less one, so z = 0 still skips one position.
                    p += static_cast<int>(z) + 1;
                    if (p >= 64 * n) break;
                    zcb = kProresRawZeroRunCodebook[std::min<std::uint32_t>(z, 27)];
                    // The level straight after a zero run is not counted in any run length. It
                    // also chooses the codebook for the next run length.
                    const std::uint32_t l = prores_raw_read_codeword(&br, lcb);
                    prores_raw_read_bits(&br, 1);
                    lcb = kProresRawLevelCodebook[std::min<std::uint32_t>(l, 94)];
                    rcb = kProresRawRunLengthCodebook[std::min<std::uint32_t>(l, 14)];
                    ++p;
                }
                EXPECT_EQ(p, 64 * n) << "tile " << i;
                // Eight or more bits left would mean a whole unread byte at the end of the
                // component.
                EXPECT_LT(prores_raw_bits_left(&br), 8) << "tile " << i;
                at += comp_size;
            }
            off += size;
        }
    }
}

TEST(ProresRawEnc, PutValueWritesWhatTheDecoderReads) {
    std::vector<std::uint32_t> cbs = {700, 100, 66, 49, 0, 1075, 853, 358};
    for (std::uint32_t cb : cbs) {
        const std::uint32_t k = cb & 15, t = cb >> 8;
        const std::uint32_t threshold = (t + 1) << k;
        // Brackets the codebook's threshold on both sides. For 700, k is 12 and t is 2, so the
        // threshold is 3 << 12 = 12288; for 0 it is 1, and the values 0 and 1 are simply tried
        // twice.
        for (std::uint32_t v :
             {0u, 1u, threshold - 1, threshold, threshold + 1, threshold + 4000}) {
            std::uint8_t buf[16] = {};
            ProresRawBitWriter bw;
            bit_writer_init(&bw, buf, sizeof buf);
            put_value(&bw, v, cb);
            bit_writer_flush(&bw);
            // The same bits as the test-side coder writes.
            BitWriter ref;
            put_prores_codeword(ref, v, cb);
            const auto want = ref.take();
            EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + bit_writer_length(&bw)), want)
                << cb << " " << v;
            ProresRawBitReader br;
            prores_raw_bit_reader_init(&br, buf, bit_writer_length(&bw));
            EXPECT_EQ(prores_raw_read_codeword(&br, cb), v);
        }
    }
    // Bytes past the capacity are dropped and remembered.
    std::uint8_t small[1];
    ProresRawBitWriter bw;
    bit_writer_init(&bw, small, 1);
    // Only the high byte 0xAB fits. The length stays at 1, so the overflow flag is what tells a
    // caller that 0xCD was lost.
    bit_writer_put_bits(&bw, 16, 0xABCD);
    bit_writer_flush(&bw);
    EXPECT_EQ(bit_writer_length(&bw), 1);
    EXPECT_EQ(small[0], 0xAB);
    EXPECT_TRUE(bw.overflow);
}

// The header of a source movie's first frame becomes the template of the
// frames encoded with it; our own fields (version, size, flags) are still ours.
TEST(ProresRawEnc, HeaderTemplateFromTheSourceMovie) {
    TempDir dir;
    ProresHandFrame src = random_prores_hand_frame(256, 16, 1, 3);
    std::array<std::uint8_t, 64> qm;
    qm.fill(1);
    src.spec.qmat = qm;  // the source carries a matrix; our frames do not
    src.qtable = qm;
    auto first = src.build();
    // Each byte gets a different value, from 60 to 231, so a field copied to the wrong offset is
    // noticed. The size fields before this range and the flags after it keep their built values.
    for (int i = 20; i < 78; ++i)
        first[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3);
    std::copy_n("cam0", 4, first.begin() + 12);
    // The 16 further bytes lie after the matrix.
    for (int i = 0; i < 16; ++i)
        first[80 + 64 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xC0 + i);
    MovieSpec spec;
    spec.samples = {first, first};
    spec.width = 256;
    spec.height = 16;
    spec.co64 = true;
    spec.mdat_size64 = true;
    const std::string path = dir.file("source.mov");
    write_file(path, build_movie(spec));

    std::vector<std::uint8_t> header;
    ASSERT_EQ(prores_raw_header_from_mov(path.c_str(), &header), 0);
    ASSERT_EQ(header.size(), std::size_t{kProresRawTemplateSize});
    // Twice the source's width and height, so a size copied from the template would fail the
    // checks below.
    const Frame f = scene_frame(512, 32, 7);
    const auto bytes = encode(f, 512, 32, header);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "cam0");
    for (int i = 20; i < 78; ++i)
        EXPECT_EQ(bytes[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i * 3)) << i;
    EXPECT_EQ(bytes[11], 1);
    EXPECT_EQ(be_load_u16(&bytes[16]), 512);
    EXPECT_EQ(be_load_u16(&bytes[18]), 32);
    const unsigned flags = be_load_u16(&bytes[78]);
    EXPECT_EQ(flags & 1u, 0u);
    EXPECT_EQ((flags >> 1) & 7u, 4u);
    EXPECT_EQ(flags & 16u, 16u);
    // In the source these bytes sat at 144, after the 64-byte matrix; without a matrix they move
    // up to 80.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[80 + static_cast<std::size_t>(i)], 0xC0 + i);
    EXPECT_GE(psnr16(f, decode(bytes, 512, 32)), 57);

    // A source whose first frame is something else lends no header.
    spec.samples[0][5] = 'X';
    write_file(path, build_movie(spec));
    LogCapture captured;
    EXPECT_EQ(prores_raw_header_from_mov(path.c_str(), &header), -1);
    EXPECT_THAT(captured.take(), HasSubstr("prores_raw_enc: the first frame is not prrf"));
    // The vector still held the earlier template, so a failed read has to clear it.
    EXPECT_TRUE(header.empty());
    EXPECT_EQ(prores_raw_header_from_mov(dir.file("absent.mov").c_str(), &header), -1);

    // Frames encoded without a source's header start from the built-in one,
    // whatever was encoded before them.
    const std::vector<std::uint8_t> builtin = prores_raw_builtin_header();
    ASSERT_EQ(builtin.size(), std::size_t{kProresRawTemplateSize});
    EXPECT_EQ(std::string(builtin.begin() + 2, builtin.begin() + 6), "peac");
    const auto plain = encode(f, 512, 32);
    EXPECT_EQ(std::string(plain.begin() + 12, plain.begin() + 16), "peac");
    // Template byte i lands at frame byte i + 10. The range covers frame bytes 20 to 77, leaving
    // out the size before it and the flags after it, which belong to each frame.
    EXPECT_TRUE(std::equal(builtin.begin() + 10, builtin.begin() + 68, plain.begin() + 20));
}
