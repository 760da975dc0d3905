/*
 * Checks the BRAW encoder by building a source frame, taking a template from it, encoding 12-bit
 * samples through that template and, in several tests, decoding the result with the project's own
 * decoder. Samples go in as 12 bits and come back as 16, so small converters sit between the
 * scenes, the encoder and the comparisons. Each encoder must be initialised from a template before
 * it encodes, and is unusable again after a reset. Other checks read the output bytes directly: a
 * 256-byte header, a braw chunk whose fixed part takes 4608 bytes, then the tile data from byte
 * 4864.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/formats/braw/braw_dec.h"
#include "core/formats/braw/braw_enc.h"
#include "core/formats/io/byte_io.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/synthetic_scene.h"

using namespace testkit;

namespace {

// rc is the encoder's return value: the frame's length when positive, a refusal code when
// negative. bytes is cut to that length, so it is empty after a refusal, and err holds only what
// the encode call itself logged.
struct Encoded {
    int rc = 0;
    std::vector<std::uint8_t> bytes;
    std::string err;
};

// Runs the whole life of an encoder for one frame. frame12 must hold width x height samples, since
// its stride is the spec's width. The default capacity of 4 MiB leaves room for the small frames
// here; pass a smaller one to test refusals.
Encoded encode(const BrawFrameSpec &spec, const std::vector<std::uint16_t> &frame12,
               int capacity = 1 << 22) {
    const std::vector<std::uint8_t> src = build_braw_frame(spec);
    BrawFrameTemplate tmpl;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
    // void function.
    EXPECT_EQ(braw_enc_make_template(&tmpl, src.data(), src.size(), spec.width, spec.height), 0);
    BrawEncoder enc;
    EXPECT_EQ(braw_enc_init(&enc, &tmpl), 0);
    Encoded e;
    // The encoder is told of capacity bytes only. The 64 further bytes keep the 0xEE fill, so a
    // write just past the end shows up in the loop below.
    e.bytes.assign(static_cast<std::size_t>(capacity) + 64, 0xEE);
    // Capturing starts after the set-up calls and ends before the reset, which keeps their
    // messages out of err.
    LogCapture captured;
    e.rc = braw_enc_encode_frame(&enc, frame12.data(), spec.width, e.bytes.data(), capacity);
    e.err = captured.take();
    // Nothing lands past the capacity.
    for (std::size_t i = static_cast<std::size_t>(capacity); i < e.bytes.size(); ++i)
        EXPECT_EQ(e.bytes[i], 0xEE);
    e.bytes.resize(e.rc > 0 ? static_cast<std::size_t>(e.rc) : 0);
    braw_enc_reset(&enc);
    return e;
}

// Decodes a frame with a fresh decoder into a tightly packed 16-bit image (stride equal to w). The
// vector has w * h samples even if decoding fails; the failure itself is reported by the
// expectation on the return value.
std::vector<std::uint16_t> decode(const std::vector<std::uint8_t> &f, std::uint32_t w,
                                  std::uint32_t h) {
    BrawDecoder dec;
    EXPECT_EQ(braw_decoder_init(&dec), 0);
    std::vector<std::uint16_t> out(std::size_t{w} * h, 0);
    EXPECT_EQ(braw_decode_frame(&dec, f.data(), f.size(), out.data(), w, w, h, nullptr), 0);
    braw_decoder_release(&dec);
    return out;
}

// Drops the low four bits: 0xABCD becomes 0xABC.
std::vector<std::uint16_t> to12(const std::vector<std::uint16_t> &v16) {
    std::vector<std::uint16_t> v(v16.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(v16[i] >> 4);
    return v;
}

// Widens to 16 bits by repeating the lowest four bits, so that both ends of the range are reached:
// 0 stays 0, 4095 becomes 65535, and 0x123 becomes 0x1233. A plain shift would leave full scale at
// 65520.
std::vector<std::uint16_t> to16(const std::vector<std::uint16_t> &v12) {
    std::vector<std::uint16_t> v(v12.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::uint16_t>(v12[i] << 4 | (v12[i] & 15));
    return v;
}

// The largest error (12-bit units) at the two non-green sites of each cell,
// which the decoder corrects against its own base image.
int worst_non_green(const std::vector<std::uint16_t> &in12, const std::vector<std::uint16_t> &out16,
                    int w, int h) {
    // Sites where x and y have the same parity are compared, such as (0,0) and (1,1). The output
    // is shifted back to 12 bits first, so the result is in the units of the input.
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (((x ^ y) & 1) == 0)
                worst =
                    std::max(worst, std::abs(int{in12[static_cast<std::size_t>(y * w + x)]} -
                                             int{out16[static_cast<std::size_t>(y * w + x)] >> 4}));
    return worst;
}

template <typename F>
std::vector<std::uint16_t> pattern(int w, int h, F f) {
    std::vector<std::uint16_t> v(static_cast<std::size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint16_t>(f(x, y));
    return v;
}

}  // namespace

TEST(BrawEncoder, RoundTripsAcrossContentAndLayouts) {
    const SceneClip scene = make_scene({.width = 256, .height = 192, .frames = 1});
    const std::vector<std::uint16_t> scene12 = to12(scene.noisy[0]);
    struct Case {
        const char *name;
        BrawFrameSpec spec;
        std::vector<std::uint16_t> frame;
        // Lower bound for psnr16(), taken on 16-bit samples. The hard edges of "extremes" get the
        // loosest bound, the flat frames the tightest.
        double min_psnr;
    };
    // The second case splits 192 rows into tiles of 72, 72 and 48, so its last tile row is shorter
    // than the declared tile height.
    std::vector<Case> cases = {
        {"scene, 2 x 2 tiles", braw_layout(256, 192, 2, 2, 96), scene12, 50},
        {"scene, 3 columns, short last tile row", braw_layout(256, 192, 3, 3, 72), scene12, 50},
        {"flat 0", braw_layout(64, 32, 1, 1, 32), pattern(64, 32, [](int, int) { return 0; }), 70},
        {"flat full scale", braw_layout(64, 32, 1, 1, 32),
         pattern(64, 32, [](int, int) { return 4095; }), 70},
        {"extremes", braw_layout(64, 32, 2, 2, 16),
         pattern(64, 32, [](int x, int y) { return ((x / 3 + y / 5) & 1) ? 4095 : 0; }), 35},
        {"bright texture", braw_layout(64, 32, 1, 1, 32),
         pattern(64, 32, [](int x, int y) { return 4095 - ((x * 37 + y * 91) % 97); }), 50},
    };
    for (const Case &c : cases) {
        const Encoded e = encode(c.spec, c.frame);
        // 4864 bytes is the size of a frame without any tile data (256 + 4608), so a valid result
        // here must be longer.
        ASSERT_GT(e.rc, 4864) << c.name << e.err;
        EXPECT_EQ(e.err, "") << c.name;
        const std::vector<std::uint16_t> out = decode(e.bytes, c.spec.width, c.spec.height);
        const double p = psnr16(to16(c.frame), out);
        EXPECT_GT(p, c.min_psnr) << c.name;
    }
}

TEST(BrawEncoder, NonGreenSitesAreCodedAgainstTheDecodersBase) {
    // Fine chroma quantisers make the two corrected sites of each cell come
    // back almost exactly, but only when the encoder's base image is the one
    // the decoder builds, also where luma values have no code and blocks end
    // early, and near full scale.
    const SceneClip scene = make_scene({.width = 64, .height = 32, .frames = 1, .seed = 3});
    struct Case {
        const char *name;
        std::uint16_t luma_quant;
        std::vector<std::uint16_t> frame;
        // Whether the encoder should report AC values it has no code for. It still returns a frame
        // in that case.
        bool overflow;
    };
    const std::vector<Case> cases = {
        {"scene", 40, to12(scene.noisy[0]), false},
        {"bright texture", 40,
         pattern(64, 32, [](int x, int y) { return 4095 - ((x * 37 + y * 91) % 97); }), false},
        {"scene, luma values without codes", 1, to12(scene.noisy[0]), true},
        {"bright edges, luma values without codes", 1,
         pattern(64, 32, [](int x, int y) { return ((x / 4 + y / 4) & 1) ? 4095 : 3000; }), true},
    };
    for (const Case &c : cases) {
        BrawFrameSpec spec = braw_layout(64, 32, 2, 2, 16);
        spec.qscale = 0;
        // A luma quantiser of 1 leaves the AC values large enough to run out of codes, while 40
        // keeps them within range. Entry 0 is set again afterwards, so both variants share the
        // same DC step.
        spec.luma_quant.fill(c.luma_quant);
        spec.luma_quant[0] = 40;  // DC differences stay expressible
        spec.chroma_quant.fill(8);
        spec.luma_dc_floor = spec.chroma_dc_floor = 0;
        const Encoded e = encode(spec, c.frame);
        ASSERT_GT(e.rc, 0) << c.name;
        // Compared both ways: the message must appear in the overflow cases and be absent from the
        // others, which proves that each case reaches the path it is meant for.
        EXPECT_EQ(e.err.find("braw_enc: AC (run=") != std::string::npos, c.overflow)
            << c.name << e.err;
        const std::vector<std::uint16_t> out = decode(e.bytes, 64, 32);
        // Corrections are differences from a base image. If the encoder used 4000 as the base
        // where the decoder has 3900, the site would come back 100 too low, far beyond the 2 steps
        // allowed here.
        EXPECT_LE(worst_non_green(c.frame, out, 64, 32), 2) << c.name;
    }
}

TEST(BrawEncoder, FrameLayoutAndCarriedOverHeader) {
    // Columns of 48, 8 (narrower than a macroblock) and 8; two tile rows.
    BrawFrameSpec spec = braw_layout(64, 32, 1, 2, 16);
    // Replaces the single column of the layout; the widths must still add up to 64. Three columns
    // by two tile rows give the six tiles checked below.
    spec.column_widths = {48, 8, 8};
    const std::vector<std::uint8_t> src = build_braw_frame(spec);
    const Encoded e =
        encode(spec, pattern(64, 32, [](int x, int y) { return (x * 61 + y * 17) % 4096; }));
    ASSERT_GT(e.rc, 0);
    const std::vector<std::uint8_t> &f = e.bytes;
    // Header, the chunk's fields and the quantisers are the source's.
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 256, src.begin()));
    // Bytes 256 to 263 are left out of this comparison because they hold the chunk's tag and size,
    // and the size depends on the newly coded data.
    EXPECT_TRUE(std::equal(f.begin() + 264, f.begin() + 384, src.begin() + 264));
    EXPECT_TRUE(std::equal(f.begin() + 4480, f.begin() + 4672, src.begin() + 4480));
    EXPECT_EQ(be_load_u32(f.data() + 256), fourcc("braw"));
    // The chunk size counts from the chunk's own start, tag and size field included, so only the
    // 256-byte header is taken off.
    EXPECT_EQ(be_load_u32(f.data() + 260), f.size() - 256);
    // Tiles follow each other from 4608 (relative to the chunk), each a
    // multiple of 8 bytes ending in 0xFF; the narrow columns' tiles are empty.
    std::uint32_t prev = 4608;
    // Table of tile offsets, one big-endian 32-bit entry per tile. 4608 from the chunk's start is
    // byte 4864 of the frame.
    EXPECT_EQ(be_load_u32(f.data() + 384), 4608u);
    for (int i = 0; i < 6; ++i) {
        // A tile has no length field: it ends where the next entry starts, and the last one ends
        // with the chunk.
        const std::uint32_t start = be_load_u32(f.data() + 384 + 4 * i);
        const std::uint32_t end = i < 5 ? be_load_u32(f.data() + 388 + 4 * i)
                                        : static_cast<std::uint32_t>(f.size() - 256);
        EXPECT_EQ(start, prev);
        EXPECT_EQ((end - start) % 8, 0u) << i;
        // The table runs down each column before moving to the next, so entries 0 and 1 are the
        // two tiles of the 48-wide column and 2 to 5 belong to the narrow ones.
        if (i < 2) {
            ASSERT_GT(end, start);
            EXPECT_EQ(f[256 + end - 1], 0xFF);
        } else {
            EXPECT_EQ(end, start) << i;
        }
        prev = end;
    }
    EXPECT_EQ(decode(f, 64, 32).size(), 64u * 32);
}

TEST(BrawEncoder, FlatMidGreyCodesEmptyCorrections) {
    BrawFrameSpec spec = braw_layout(32, 16, 1, 1, 16);
    const Encoded e = encode(spec, pattern(32, 16, [](int, int) { return 2048; }));
    ASSERT_GT(e.rc, 0);
    // Exact equality is possible because 2048 << 4 is 32768 and nothing is lost to quantisation.
    for (std::uint16_t v : decode(e.bytes, 32, 16)) ASSERT_EQ(v, 32768);
    // Every block, luma ones included (their DC quantises to 0 here), is DC
    // category 0 ("00") and EOB ("1010"); each macroblock ends in eight 1
    // bits: 00101000 10100010 10001010 11111111.
    const std::vector<std::uint8_t> mb = {0x28, 0xA2, 0x8A, 0xFF};
    // Four blocks of 6 bits plus eight 1 bits make 32 bits, or 4 bytes, per macroblock. The four
    // macroblocks take 16 bytes, already a multiple of 8, so the frame is 4880 bytes with no
    // padding.
    ASSERT_EQ(e.bytes.size(), 4864u + 4 * mb.size());
    for (int m = 0; m < 4; ++m)
        EXPECT_TRUE(std::equal(mb.begin(), mb.end(), e.bytes.begin() + 4864 + 4 * m)) << m;
}

TEST(BrawEncoder, BuffersAndLifecycle) {
    BrawFrameSpec spec = braw_layout(64, 32, 1, 1, 32);
    const auto noise = pattern(64, 32, [](int x, int y) { return (x * 7919 + y * 104729) % 4096; });
    // A frame that does not fit its buffer is refused, and nothing is stored
    // past the buffer (checked inside encode()).
    Encoded e = encode(spec, noise, 5888);
    EXPECT_EQ(e.rc, -3);
    EXPECT_NE(e.err.find("braw_enc: frame needs "), std::string::npos);
    e = encode(spec, noise, 5887);
    EXPECT_EQ(e.rc, -3);
    // The real size is measured with ample room, then used to pin the boundary: exactly that many
    // bytes succeed, one fewer is refused.
    const int needed = encode(spec, noise).rc;
    ASSERT_GT(needed, 5888);
    EXPECT_EQ(encode(spec, noise, needed).rc, needed);
    EXPECT_EQ(encode(spec, noise, needed - 1).rc, -3);

    const std::vector<std::uint8_t> src = build_braw_frame(spec);
    BrawFrameTemplate tmpl;
    ASSERT_EQ(braw_enc_make_template(&tmpl, src.data(), src.size(), 64, 32), 0);
    BrawEncoder enc;
    ASSERT_EQ(braw_enc_init(&enc, &tmpl), 0);
    std::vector<std::uint8_t> out(1 << 16);
    // After a reset the encoder has no template, so encoding returns -1, as it does for a null
    // encoder. This differs from the -3 for a buffer that is too small.
    braw_enc_reset(&enc);
    EXPECT_EQ(braw_enc_encode_frame(&enc, noise.data(), 64, out.data(), 1 << 16), -1);
    EXPECT_EQ(braw_enc_encode_frame(nullptr, noise.data(), 64, out.data(), 1 << 16), -1);
    braw_enc_reset(nullptr);

    // A template without tile columns or header bytes: the bare 4864-byte head.
    BrawFrameTemplate bare{};
    bare.width = 64;
    bare.height = 32;
    bare.version = 1;
    // The encoder that was reset above is initialised again, so a reset must leave it reusable.
    ASSERT_EQ(braw_enc_init(&enc, &bare), 0);
    ASSERT_EQ(braw_enc_encode_frame(&enc, noise.data(), 64, out.data(), 1 << 16), 4864);
    EXPECT_EQ(be_load_u32(out.data()), 256u);
    EXPECT_EQ(be_load_u32(out.data() + 4), fourcc("bmdf"));
    // 4864 - 256: with no tiles the chunk is just its fixed part. The frame width sits 12 bytes
    // into the chunk, at 268.
    EXPECT_EQ(be_load_u32(out.data() + 260), 4608u);
    EXPECT_EQ(be_load_u16(out.data() + 268), 64u);
}

TEST(BrawEncoder, TemplatesFromSourceFrames) {
    BrawFrameSpec spec = braw_layout(64, 32, 2, 2, 16);
    std::vector<std::uint8_t> src = build_braw_frame(spec);
    BrawFrameTemplate t;
    ASSERT_EQ(braw_enc_make_template(&t, src.data(), src.size(), 64, 32), 0);
    // The expected values are those braw_layout() puts in the spec; two columns over 64 samples
    // give 32 each.
    EXPECT_EQ(t.qscale, 4u);
    EXPECT_EQ(t.tile_columns, 2u);
    EXPECT_EQ(t.tile_rows, 2u);
    EXPECT_EQ(t.tile_height, 16u);
    EXPECT_EQ(t.column_width[1], 32u);
    EXPECT_EQ(t.luma_dc_floor, 1000u);
    EXPECT_EQ(t.luma_quant[9], 36u);
    EXPECT_EQ(t.chroma_quant[31], 52u);
    EXPECT_EQ(t.header_len, 256);
    // The 120 bytes from 264 to 384, between the chunk's tag and size and its tile table.
    EXPECT_EQ(t.chunk_len, 120);
    EXPECT_EQ(t.chunk[0], 1u);  // version

    // Each row spoils one thing and keeps the rest valid. 4671 is one byte short of 4672, where
    // the quantisers end.
    struct Refused {
        const char *name;
        std::size_t size;
        std::uint32_t header_size;
        std::uint32_t width;
    };
    const Refused refused[] = {
        {"4671 bytes", 4671, 256, 64},
        {"header size 7", src.size(), 7, 64},
        {"header size 513", src.size(), 513, 64},
        {"no braw at the header size", src.size(), 260, 64},
        {"another frame size", src.size(), 256, 80},
    };
    for (const Refused &r : refused) {
        // A fresh copy for each row; the header size is the frame's first big-endian word.
        std::vector<std::uint8_t> f = src;
        be_store_u32(f.data(), r.header_size);
        LogCapture captured;
        EXPECT_EQ(braw_enc_make_template(&t, f.data(), r.size, r.width, 32), -1) << r.name;
        captured.take();
    }
    EXPECT_EQ(braw_enc_make_template(nullptr, src.data(), src.size(), 64, 32), -1);
    EXPECT_EQ(braw_enc_make_template(&t, nullptr, src.size(), 64, 32), -1);

    // Layouts that do not fit their frame are refused at set-up.
    ASSERT_EQ(braw_enc_make_template(&t, src.data(), src.size(), 64, 32), 0);
    BrawEncoder enc;
    // Copied from t before each change, so every refusal has a single cause. Here the columns add
    // up to 32 + 40 = 72 in a 64-wide frame.
    BrawFrameTemplate bad = t;
    bad.column_width[1] = 40;
    LogCapture captured;
    EXPECT_EQ(braw_enc_init(&enc, &bad), -1);
    bad = t;
    bad.tile_rows = 4;  // 3 x 16 rows above a 32-row frame
    EXPECT_EQ(braw_enc_init(&enc, &bad), -1);
    bad = t;
    bad.tile_columns = 33;
    EXPECT_EQ(braw_enc_init(&enc, &bad), -1);
    captured.take();

    // Sources whose header is not 256 bytes: the output's braw chunk follows
    // a 256-byte header that says so, and decodes.
    for (std::uint32_t H : {64u, 512u}) {
        BrawFrameSpec s = spec;
        s.header_size = H;
        const std::vector<std::uint8_t> other = build_braw_frame(s);
        ASSERT_EQ(braw_enc_make_template(&t, other.data(), other.size(), 64, 32), 0) << H;
        ASSERT_EQ(braw_enc_init(&enc, &t), 0);
        std::vector<std::uint8_t> out(1 << 16);
        // A smooth ramp from 1000 to 2291, clear of both ends of the 12-bit range.
        const auto frame = pattern(64, 32, [](int x, int y) { return 1000 + x * 20 + y; });
        const int n = braw_enc_encode_frame(&enc, frame.data(), 64, out.data(), 1 << 16);
        ASSERT_GT(n, 0);
        out.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(be_load_u32(out.data()), 256u);
        EXPECT_GT(psnr16(to16(frame), decode(out, 64, 32)), 50) << H;
    }
}
