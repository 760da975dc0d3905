/*
 * Tests the CineForm encoder, decoder, movie reader and movie writer against values that can be
 * worked out without another codec. Planes supplies 10-bit 4:2:2 pictures, encode turns them into
 * a sample, and decode brings that sample back without a file around it. movie_of wraps samples
 * into a movie for the tests that go through the reader or the frame source. The damage tests
 * start from a good sample, change chosen bytes and check the return code and often the message.
 * The decoder's output is left-justified to 16 bits, so comparisons shift it back or shift the
 * expected value up.
 */
#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <fstream>
#include <random>

#include "core/formats/cineform/cineform_enc.h"
#include "core/formats/cineform/cineform_reader.h"
#include "core/formats/cineform/cineform_writer.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/qt_atoms.h"
#include "tests/fixtures/cineform_bayer.h"
#include "tests/fixtures/cineform_clips.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Y, Cb, Cr planes of 10-bit values, each sized exactly (so that a read past
// a plane is caught by the sanitizers).
struct Planes {
    int w, h;
    std::vector<std::uint16_t> p[3];
    // These point into the vectors of p, so the vectors may be overwritten but not resized after
    // construction, and a copied Planes would still point at the first one's samples.
    const std::uint16_t *ptr[3];
    std::int32_t stride[3];
    Planes(int w_, int h_, std::uint16_t y, std::uint16_t cb, std::uint16_t cr) : w(w_), h(h_) {
        p[0].assign(std::size_t(w) * h, y);
        p[1].assign(std::size_t(w / 2) * h, cb);
        p[2].assign(std::size_t(w / 2) * h, cr);
        // Strides count samples and equal the plane widths: w for luma, w / 2 for each chroma
        // plane. The width has to be even for the planes to describe a 4:2:2 picture.
        for (int c = 0; c < 3; ++c) {
            ptr[c] = p[c].data();
            stride[c] = c ? w / 2 : w;
        }
    }
    // Gradients, an edge and a little seeded texture.
    void pattern(std::uint32_t seed) {
        // The seed fixes the texture, so the same size and seed give the same picture in each run.
        std::mt19937 rng(seed);
        for (int c = 0; c < 3; ++c) {
            // Luma reaches at most 699 + 199 + 80 + 23 = 1001, below the 10-bit peak. Chroma is
            // halved and raised by 200, so it stays between 200 and 700. The edge of 80 sits at
            // the middle of each row.
            const int pw = c ? w / 2 : w;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < pw; ++x)
                    p[c][std::size_t(y) * pw + x] = std::uint16_t(
                        std::min<std::uint32_t>(1023u, (x * 700u / pw + y * 200u / h +
                                                        (x > pw / 2 ? 80u : 0u) + rng() % 24u) >>
                                                           (c ? 1 : 0)) +
                        (c ? 200 : 0));
        }
    }
    // Our decoder's planes (16-bit, left-justified) back to 10 bits.
    double psnr(const std::vector<std::uint16_t> &dec) const {
        // Joins Y, Cb and Cr in the decoder's own order, so one pass covers the whole frame. dec
        // must hold at least as many samples as the planes, as the comparison runs over the
        // planes' total.
        std::vector<std::uint16_t> all;
        for (const auto &q : p) all.insert(all.end(), q.begin(), q.end());
        std::vector<std::uint16_t> d(dec.size());
        for (std::size_t i = 0; i < dec.size(); ++i) d[i] = dec[i] >> 6;
        return psnr_u16(all.data(), d.data(), all.size(), 1023.0);
    }
};

std::vector<std::uint8_t> encode(const Planes &pl, std::uint32_t quality) {
    CineformEncoder *enc = nullptr;
    const CineformEncParams params{std::uint32_t(pl.w), std::uint32_t(pl.h), quality};
    EXPECT_EQ(cineform_enc_init(&enc, &params), 0);
    if (!enc) return {};
    // The encoder's own bound sizes the buffer, so a sample that does not fit would mean a bound
    // that is too low. Afterwards the vector is cut to the coded length.
    std::vector<std::uint8_t> out(std::size_t(cineform_enc_max_sample_size(enc)));
    const std::int32_t n =
        cineform_enc_encode_frame(enc, pl.ptr, pl.stride, out.data(), std::int32_t(out.size()));
    cineform_enc_free(enc);
    EXPECT_GT(n, 0);
    // A failed encode gives an empty sample and a recorded failure, not a negative length turned
    // into a huge size.
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

CineformInfo info_422(int w, int h) {
    CineformInfo i{};
    i.width = w;
    i.height = h;
    i.frame_count = 1;
    i.channels = 3;
    i.chroma_format = 1;
    return i;
}

std::int32_t decode(const std::vector<std::uint8_t> &s, int w, int h,
                    std::vector<std::uint16_t> *out) {
    CineformInfo info = info_422(w, h);
    // Set to 1, this tells the decoder that the info is already known, so the size and the 4:2:2
    // format passed here count. FirstDecodeLearnsTheFormatOfASampleWithoutTheTagUpFront covers a
    // reader that starts at 0.
    std::int32_t set = 1;
    // Sized for exactly one frame, 2 x w x h samples, so a write past the frame is visible to the
    // sanitizers.
    out->assign(std::size_t(w) * h * 2, 0);
    return cineform_dec_decode_sample(&info, &set, s.data(), s.size(), out->data());
}

// Offset of the n-th pair (from 0) with this tag and value, or npos.
std::size_t find_pair(const std::vector<std::uint8_t> &s, std::uint16_t tag, int value,
                      int nth = 0) {
    // A sample is read here as big-endian pairs of a 16-bit tag and a 16-bit value, aligned to 4
    // bytes. Coded band bytes are stepped through like pairs, not skipped. A negative value
    // matches any value, and nth counts down only on a full match because the conditions before it
    // short-circuit.
    for (std::size_t p = 0; p + 4 <= s.size(); p += 4) {
        if (be_load_u16(&s[p]) == tag && (value < 0 || be_load_u16(&s[p + 2]) == value) &&
            nth-- == 0)
            return p;
    }
    return std::string::npos;
}

std::string movie_of(const TempDir &dir, const std::string &name,
                     const std::vector<std::vector<std::uint8_t>> &samples, int w, int h,
                     std::uint32_t timescale = 25, std::uint32_t delta = 1,
                     const std::vector<std::uint8_t> &entry_extra = {}) {
    MovieSpec m;
    // Extra atoms for the sample entry, already serialized; the range test passes its colour atom
    // this way.
    m.sample_entry_extra = entry_extra;
    m.codec = "CFHD";
    m.width = w;
    m.height = h;
    m.samples = samples;
    // The frame rate is timescale / delta: the defaults 25 and 1 give 25 frames a second, 25 and 2
    // give 12.5.
    m.timescale = timescale;
    m.sample_delta = delta;
    const std::string path = dir.file(name);
    write_file(path, build_movie(m));
    return path;
}

}  // namespace

TEST(CineformEncoder, RefusesSizesAndQualitiesItCannotCode) {
    // Each refused case breaks one limit: 48x32 passes, so 32x64 fails for its width and 1920x31
    // for its height. Quality 12 is the last accepted one. Height 1084 is coded as 1088, the next
    // multiple of 8.
    struct Case {
        std::uint32_t w, h, q;
        std::int32_t rc;
        std::uint32_t coded_h;
    } cases[] = {
        {1921, 1080, 0, -1, 0}, {1920, 31, 0, -1, 0},      {1920, 1080, 13, -1, 0},
        {32, 64, 0, -1, 0},     {1920, 1080, 12, 0, 1080}, {1920, 1084, 0, 0, 1088},
        {48, 32, 0, 0, 32},
    };
    for (const Case &c : cases) {
        CineformEncoder *enc = nullptr;
        const CineformEncParams p{c.w, c.h, c.q};
        EXPECT_EQ(cineform_enc_init(&enc, &p), c.rc) << c.w << "x" << c.h << " q" << c.q;
        if (enc) {
            EXPECT_EQ(enc->height, c.coded_h);
        }
        // Reached for the refused cases too, so the free function has to accept a null encoder.
        cineform_enc_free(enc);
    }
    CineformEncoder *enc = nullptr;
    EXPECT_EQ(cineform_enc_init(&enc, nullptr), -1);
    EXPECT_EQ(cineform_enc_init(nullptr, nullptr), -1);
}

TEST(CineformEncoder, ConstantPlanesCodeAsZeroRunsAndDecodeExactly) {
    // The middle value and both ends of the 10-bit range: an offset or a clip in the filters would
    // show first at 0 or 1023.
    for (std::uint16_t y : {0, 700, 1023}) {
        Planes pl(64, 40, y, 300, 900);
        const std::vector<std::uint8_t> s = encode(pl, 0);
        // Every highpass band is one run of zeros and the band-end code: a
        // few bytes each.
        for (int b = 0; b < 27; ++b) {
            // Tag 55 opens a band's coded data and tag 56 closes it. The distance includes the
            // opening pair of 4 bytes, which leaves at most 8 for the codes.
            const std::size_t start = find_pair(s, 55, 0, b), end = find_pair(s, 56, 0, b);
            ASSERT_NE(start, std::string::npos);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 4u + 8u) << "band " << b;
        }
        std::vector<std::uint16_t> out;
        ASSERT_EQ(decode(s, pl.w, pl.h, &out), 0);
        // Without detail to quantize the round trip loses nothing: 700 must return as 700 << 6 =
        // 44800.
        for (std::size_t i = 0; i < pl.p[0].size(); ++i) ASSERT_EQ(out[i], y << 6) << i;
        // The decoder's buffer holds Y, then Cb, then Cr. The chroma values differ, 300 against
        // 900, so swapped planes would fail.
        const std::size_t n = pl.p[0].size(), cn = pl.p[1].size();
        for (std::size_t i = 0; i < cn; ++i) {
            ASSERT_EQ(out[n + i], 300 << 6) << i;
            ASSERT_EQ(out[n + cn + i], 900 << 6) << i;
        }
    }
}

TEST(CineformEncoder, PadsHeightAndCodesWideAndTallFrames) {
    // A height not a multiple of 8 (its rows repeat the last one), a row
    // longer and a column taller than a fixed working buffer would hold.
    struct Case {
        // Height 36 is coded as 40 rows and 4164 as 4168; only the rows of the picture come back,
        // so the comparison covers no padding.
        int w, h;
        double floor;
    } cases[] = {{64, 36, 45}, {4112, 32, 45}, {64, 4164, 45}};
    for (const Case &c : cases) {
        Planes pl(c.w, c.h, 0, 0, 0);
        pl.pattern(c.w + c.h);
        const std::vector<std::uint8_t> s = encode(pl, 2);
        std::vector<std::uint16_t> out;
        ASSERT_EQ(decode(s, c.w, c.h, &out), 0) << c.w << "x" << c.h;
        EXPECT_GE(pl.psnr(out), c.floor) << c.w << "x" << c.h;
    }
}

TEST(CineformEncoder, ReportsASampleThatDoesNotFit) {
    Planes pl(64, 32, 500, 500, 500);
    CineformEncoder *enc = nullptr;
    const CineformEncParams p{64, 32, 0};
    ASSERT_EQ(cineform_enc_init(&enc, &p), 0);
    std::uint8_t small[16];
    // The size argument is the limit, not the room behind the pointer. 16 bytes end within the
    // start of the sample; the next call has 4000 bytes but admits to 1500, and both must return
    // -3 without writing past the figure given.
    EXPECT_EQ(cineform_enc_encode_frame(enc, pl.ptr, pl.stride, small, sizeof small), -3);
    std::vector<std::uint8_t> room(4000);
    EXPECT_EQ(cineform_enc_encode_frame(enc, pl.ptr, pl.stride, room.data(), 1500), -3);
    // A missing plane array is a caller's mistake and returns -1, distinct from the -3 of a full
    // buffer.
    EXPECT_EQ(cineform_enc_encode_frame(enc, nullptr, pl.stride, room.data(), 4000), -1);
    cineform_enc_free(enc);
}

TEST(CineformEncoder, WorstCaseSampleFitsItsBound) {
    // Noise over the whole 10-bit range at the finest quality codes the
    // longest codes; the writer's buffer must still hold the sample.
    Planes pl(96, 32, 0, 0, 0);
    std::mt19937 rng(5);
    for (auto &q : pl.p)
        for (auto &v : q) v = std::uint16_t(rng() & 1023);
    CineformEncoder *enc = nullptr;
    const CineformEncParams p{96, 32, 0};
    ASSERT_EQ(cineform_enc_init(&enc, &p), 0);
    // The bound is asked for after init, as it depends on the encoder's size.
    std::vector<std::uint8_t> out(std::size_t(cineform_enc_max_sample_size(enc)));
    const std::int32_t n =
        cineform_enc_encode_frame(enc, pl.ptr, pl.stride, out.data(), std::int32_t(out.size()));
    EXPECT_GT(n, 96 * 32 * 4);  // more than the 4 bytes per pixel a fixed buffer allowed
    cineform_enc_free(enc);
    std::vector<std::uint16_t> dec;
    out.resize(n);
    // The long sample must decode as well, since a size within the bound says nothing about the
    // codes in it.
    EXPECT_EQ(decode(out, 96, 32, &dec), 0);
}

TEST(CineformReader, RefusesBandsThatDoNotFitTheImage) {
    Planes pl(64, 32, 0, 0, 0);
    pl.pattern(3);
    const std::vector<std::uint8_t> good = encode(pl, 0);
    std::vector<std::uint16_t> out;
    // The untouched sample decodes, so a refusal below comes from the one changed pair.
    ASSERT_EQ(decode(good, 64, 32, &out), 0);

    // Each row looks for the nth pair with a tag and value, with -1 for any value, and overwrites
    // it. The message tells which check caught it: the first row turns a band width of 16 into 17,
    // and the last one calls level 2 level 1, so a band arrives twice.
    struct Case {
        const char *name;
        std::uint16_t tag;
        int value;
        int nth;
        std::uint16_t new_tag;
        std::uint16_t new_value;
        const char *message;
    } cases[] = {
        {"band width", 49, 16, 0, 49, 17, "expected"},
        {"band height", 50, -1, 4, 50, 900, "does not fit"},
        {"skipped level", 51, 4, 0, 51, 44, "lacks bands"},
        {"smaller channel", 27, -1, 1, 27, 1, "expected"},
        {"huge lowpass", 27, -1, 0, 27, 65535, "does not fit"},
        {"levels", 26, 3, 0, 26, 5, "wavelet levels"},
        {"4:4:4 RGB", 84, 1, 0, 84, 3, "encoded format 3 is not supported"},
        {"no channel 2", 62, 2, 0, 62, 9, "ch2 missing lowpass data"},
        {"two channels", 12, 3, 0, 12, 2, "channels"},
        {"repeated band", 51, 2, 0, 51, 1, "appears twice"},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> s = good;
        const std::size_t p = find_pair(s, c.tag, c.value, c.nth);
        ASSERT_NE(p, std::string::npos) << c.name;
        be_store_u16(&s[p], c.new_tag);
        be_store_u16(&s[p + 2], c.new_value);
        LogCapture captured;
        EXPECT_EQ(decode(s, 64, 32, &out), -1) << c.name;
        const std::string err = captured.take();
        // rfind with position 0 matches only at the start, so the log must open with the decoder's
        // prefix and not merely contain it.
        EXPECT_EQ(err.rfind("cineform_dec: ", 0), 0u) << c.name << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
    // A sample smaller than its image, or an image smaller than its sample.
    LogCapture captured;
    // The same sample is held against a wider and a narrower image. Both must be refused, as the
    // output buffer is sized from the image and not from the sample.
    EXPECT_EQ(decode(good, 128, 32, &out), -1);
    EXPECT_EQ(decode(good, 16, 32, &out), -1);
    captured.take();
}

TEST(CineformReader, CorruptAndTruncatedSamplesNeverReadOutside) {
    Planes pl(64, 32, 0, 0, 0);
    pl.pattern(4);
    const std::vector<std::uint8_t> good = encode(pl, 0);
    std::vector<std::uint16_t> out;
    std::mt19937 rng(9);
    LogCapture captured;
    // An empty sample, one shorter than a pair, one cut near the start and one cut in half. They
    // must fail, unlike the random damage below, where a flipped bit may leave a decodable sample.
    for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(100), good.size() / 2}) {
        const std::vector<std::uint8_t> s(good.begin(), good.begin() + cut);
        EXPECT_NE(decode(s, 64, 32, &out), 0) << cut;
    }
    // Four bit flips in each of 300 copies, from a fixed seed, so a crash can be repeated. A flip
    // can hit tags, sizes or coded data alike.
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> s = good;
        for (int k = 0; k < 4; ++k) s[rng() % s.size()] ^= std::uint8_t(1u << (rng() % 8));
        decode(s, 64, 32, &out);  // any result, but no crash or overread
    }
    captured.take();
}

// Damage the pair structure of a sample does not show: the coded bands
// themselves must give it away.
TEST(CineformReader, FlagsDamagedBands) {
    Planes pl(64, 32, 0, 0, 0);
    pl.pattern(4);
    const std::vector<std::uint8_t> good = encode(pl, 0);
    std::vector<std::uint16_t> ref;
    ASSERT_EQ(decode(good, 64, 32, &ref), 0);
    // The coded bytes of the longest highpass band: from its tag 55 pair to
    // its band-end pair.
    std::size_t band = 0, band_end = 0;
    // Walks the sample in steps of one pair, taking a tag 55 as the start of a band and the next
    // aligned pair of 56 and 0 as its end. The stored range leaves out the opening pair. Since q -
    // p includes that pair, a band as long as the best so far replaces it.
    for (std::size_t p = 0; p + 4 <= good.size(); p += 4) {
        if (((good[p] << 8) | good[p + 1]) != 55) continue;
        std::size_t q = p + 4;
        while (q + 4 <= good.size() &&
               !(good[q] == 0 && good[q + 1] == 56 && good[q + 2] == 0 && good[q + 3] == 0))
            q += 4;
        if (q - p > band_end - band) band = p + 4, band_end = q;
    }
    // The edit below changes three bytes from the middle of the band on. With more than 16 bytes
    // they stay clear of both the opening and the closing pair.
    ASSERT_GT(band_end, band + 16);
    struct Case {
        const char *what;
        // The edits capture the band's range by reference, so it has to be found before any of
        // them runs.
        std::function<void(std::vector<std::uint8_t> &)> edit;
        const char *message;
    };
    const Case cases[] = {
        {"bytes flipped in a band",
         [&](auto &s) {
             const std::size_t mid = (band + band_end) / 2;
             // XOR with a nonzero value changes each of the three bytes for certain, which
             // overwriting with a constant would not.
             for (std::size_t i = mid; i < mid + 3; ++i) s[i] ^= 0xA5;
         },
         "is damaged"},
        {"the last band cut short", [](auto &s) { s.resize(s.size() - 20); }, "is damaged"},
        {"a band's end pair overwritten", [&](auto &s) { s[band_end + 1] = 57; }, "no band end"},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> s = good;
        c.edit(s);
        std::vector<std::uint16_t> out;
        LogCapture captured;
        EXPECT_EQ(decode(s, 64, 32, &out), -1) << c.what;
        const std::string err = captured.take();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

TEST(CineformReader, OpensCineformTracksOfMovies) {
    TempDir dir;
    Planes pl(64, 32, 512, 512, 512);
    const std::vector<std::uint8_t> s = encode(pl, 0);
    // The upper-case extension must be accepted like the lower-case one. 25 ticks a second and 2
    // ticks a frame give the 12.5 frames a second checked below.
    const std::string good = movie_of(dir, "CAPS.MOV", {s, s, s}, 64, 32, 25, 2);
    CineformReader *dec = nullptr;
    ASSERT_EQ(cineform_reader_open(&dec, good.c_str()), 0);
    CineformInfo info{};
    EXPECT_EQ(cineform_reader_get_info(dec, &info), 0);
    EXPECT_EQ(info.frame_count, 3u);
    EXPECT_FLOAT_EQ(info.fps, 12.5f);
    EXPECT_EQ(info.chroma_format, 1u);
    // Room for three full planes, as the RGB read needs it. The plain read fills only the first 2
    // x 64 x 32 samples.
    std::vector<std::uint16_t> out(64 * 32 * 3);
    EXPECT_EQ(cineform_reader_read_frame_rgb(dec, 2, out.data()), 0);
    // Y = Cb = Cr = 512 is a video-range grey: (512 - 64) / 876 of white.
    EXPECT_EQ(out[0], 33516);
    EXPECT_EQ(out[64 * 32], 33516);
    EXPECT_EQ(out[2 * 64 * 32], 33516);
    // Frames count from 0, so 3 is the first one past the end of this clip.
    EXPECT_EQ(cineform_reader_read_frame(dec, 3, out.data()), -1);
    EXPECT_EQ(cineform_reader_get_info(dec, nullptr), -1);
    cineform_reader_close(dec);
    // Closing a null reader must do nothing.
    cineform_reader_close(nullptr);

    // The first video track is another codec, the second CineForm.
    MovieSpec cf;
    cf.codec = "CFHD";
    cf.width = 64;
    cf.height = 32;
    cf.samples = {s};
    const std::vector<std::uint8_t> cf_bytes = build_movie(cf);
    // Finds the CineForm track in a finished movie so that it can be moved, sample table included,
    // into another one.
    MemorySource src(cf_bytes);
    QtAtom trak;
    ASSERT_TRUE(qt_find_path(src, {fourcc("moov"), fourcc("trak")}, &trak));
    MovieSpec two = cf;
    two.codec = "avc1";
    // The payload is taken without its header, as the new Atom writes its own. The copied table
    // keeps its offsets, and they have to reach a sample in the new file too; both movies are
    // built from the same spec and the same sample.
    two.extra_moov = {Atom("trak", std::vector<std::uint8_t>(cf_bytes.begin() + trak.payload(),
                                                             cf_bytes.begin() + trak.end()))};
    const std::string second = dir.file("second.mov");
    write_file(second, build_movie(two));
    ASSERT_EQ(cineform_reader_open(&dec, second.c_str()), 0);
    EXPECT_EQ(cineform_reader_read_frame(dec, 0, out.data()), 0);
    cineform_reader_close(dec);

    const std::string no_moov = dir.file("no_moov.mov");
    write_file(no_moov, std::vector<std::uint8_t>(64, 0));
    const std::string other = dir.file("other.mov");
    MovieSpec avc = cf;
    avc.codec = "avc1";
    write_file(other, build_movie(avc));
    // Code -2 means a file the reader does not take, -1 one it could not open. The .mkv and the
    // name without an extension are not created here and still give -2, so the name is judged
    // before the file. The first two cases must also stay silent, since the message is compared
    // whole.
    struct Case {
        const char *path;
        std::int32_t rc;
        const char *message;
    } cases[] = {
        {"clip.mkv", -2, ""},
        {"noext", -2, ""},
        {no_moov.c_str(), -2, "cineform_dec: no moov atom found\n"},
        {other.c_str(), -2, "cineform_dec: no CFHD video track found\n"},
        {"/nonexistent/x.mov", -1, ""},
    };
    for (const Case &c : cases) {
        LogCapture captured;
        EXPECT_EQ(cineform_reader_open(&dec, c.path), c.rc) << c.path;
        // dec still holds the address of the reader closed above, so this shows that a failed open
        // clears it and leaves nothing to close twice.
        EXPECT_EQ(dec, nullptr);
        EXPECT_EQ(captured.take(), c.message) << c.path;
    }
    EXPECT_EQ(cineform_reader_open(nullptr, good.c_str()), -1);
    EXPECT_EQ(cineform_reader_open(&dec, nullptr), -1);
}

TEST(CineformReader, FirstDecodeLearnsTheFormatOfASampleWithoutTheTagUpFront) {
    // The format tag sits past the first 256 bytes: the open cannot see it.
    TempDir dir;
    Planes pl(64, 32, 512, 512, 512);
    std::vector<std::uint8_t> s = encode(pl, 0);
    const std::size_t p = find_pair(s, 84, 1);
    ASSERT_NE(p, std::string::npos);
    // Only the tag is changed and the pair keeps its place, so the rest of the sample does not
    // shift.
    be_store_u16(&s[p], 0x7777);  // an unknown tag, skipped
    std::vector<std::uint8_t> pad = {0x77, 0x77, 0, 0};
    std::vector<std::uint8_t> moved;
    // 70 pairs of 4 bytes put the format pair at offset 280, past the 256 bytes seen at the open.
    for (int i = 0; i < 70; ++i) moved.insert(moved.end(), pad.begin(), pad.end());
    moved.insert(moved.end(), {0, 84, 0, 1});
    moved.insert(moved.end(), s.begin(), s.end());
    const std::string path = movie_of(dir, "late.mov", {moved}, 64, 32);
    CineformReader *dec = nullptr;
    ASSERT_EQ(cineform_reader_open(&dec, path.c_str()), 0);
    // The open still succeeds, with the format marked as unknown. Until the first decode the
    // info's format fields are only defaults, and callers have to look at info_set before they
    // rely on them.
    EXPECT_EQ(dec->info_set, 0);
    EXPECT_EQ(dec->info.bayer, 0u);
    std::vector<std::uint16_t> out(64 * 32 * 2);
    ASSERT_EQ(cineform_reader_read_frame(dec, 0, out.data()), 0);
    // The decode found the pair and stored the format in the reader, so later frames can use it.
    EXPECT_EQ(dec->info_set, 1);
    EXPECT_EQ(dec->info.encoded_format, 1u);
    EXPECT_EQ(dec->info.chroma_format, 1u);
    EXPECT_EQ(dec->info.channels, 3u);
    cineform_reader_close(dec);
}

// BT.709 worked by hand: video range unless the track's "nclx" colour atom
// sets its full-range flag.
TEST(CineformReader, RgbConversionFollowsTheRange) {
    TempDir dir;
    // After the "nclx" type come the primaries, transfer and matrix codes, each 1 for BT.709, and
    // a flag byte whose top bit means full range. Clearing that last byte gives the same atom for
    // video range.
    std::vector<std::uint8_t> colr = {'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0x80};
    const std::vector<std::uint8_t> full = Atom("colr", colr).serialize();
    colr.back() = 0;
    const std::vector<std::uint8_t> video = Atom("colr", colr).serialize();
    // In full range the 10-bit value is simply shifted up by 6: 512 gives 32768 and 1023 gives
    // 65472. For 1023, 512, 1023 the red difference is 65472 - 32768 = 32704, so G = 65472 -
    // 0.4681 x 32704 = 50163. B stays at 65472 because Cb is neutral, and R clips.
    struct Case {
        std::uint16_t y, cb, cr;
        std::vector<std::uint8_t> extra;
        std::uint16_t r, g, b;
    } cases[] = {
        {64, 512, 512, {}, 0, 0, 0},
        {940, 512, 512, {}, 65535, 65535, 65535},
        {940, 512, 512, video, 65535, 65535, 65535},
        {512, 512, 512, {}, 33516, 33516, 33516},
        // Y 1 + 0.5 x 1.5748 clips; G = Y - 0.4681 x 0.5703 of white.
        {1023, 512, 1023, {}, 65535, 54249, 65535},
        {512, 512, 512, full, 32768, 32768, 32768},
        {1023, 512, 1023, full, 65535, 50163, 65472},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.y << " " << c.cb << " " << c.cr << " " << c.extra.size());
        Planes pl(64, 32, c.y, c.cb, c.cr);
        const std::string path = movie_of(dir, "rgb.mov", {encode(pl, 0)}, 64, 32, 25, 1, c.extra);
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        EXPECT_EQ(src.format, INPUT_FORMAT_CINEFORM);
        EXPECT_EQ(src.is_rgb, 1);
        EXPECT_FLOAT_EQ(src.fps, 25.0f);
        std::vector<std::uint16_t> out(64 * 32 * 3);
        // A source that reports RGB refuses the mosaic read. The index checked after the RGB read
        // is 1, so this refusal did not use up the clip's only frame.
        EXPECT_EQ(frame_source_read(&src, out.data()), -1);
        ASSERT_EQ(frame_source_read_rgb(&src, out.data()), 0);
        EXPECT_EQ(src.frame_index, 1u);
        // The planes are constant, so one position in each is enough. A margin of 1 allows for
        // rounding only.
        EXPECT_NEAR(out[100], c.r, 1);
        EXPECT_NEAR(out[64 * 32 + 100], c.g, 1);
        EXPECT_NEAR(out[2 * 64 * 32 + 100], c.b, 1);
        // Past the end the read fails and the index stays where it was, so it goes on counting the
        // frames actually delivered.
        EXPECT_EQ(frame_source_read_rgb(&src, out.data()), -1);
        EXPECT_EQ(src.frame_index, 1u);
        frame_source_close(&src);
        // Close clears the context, so no pointer to the freed reader is left in the source.
        EXPECT_EQ(src.context, nullptr);
        // The probes work from the path alone, after the source is closed.
        EXPECT_EQ(probe_frame_count(path.c_str()), 1);
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(probe_dimensions(path.c_str(), &w, &h), 0);
        EXPECT_EQ(w, 64u);
        EXPECT_EQ(h, 32u);
    }
}

TEST(CineformReader, BayerClipsComeAsMosaicsAndRefuseRgb) {
    // A mosaic with a channel height that needs padding rows (36 / 2 = 18).
    TempDir dir;
    const int w = 96, h = 36;
    SceneParams sp;
    sp.width = w;
    sp.height = h;
    sp.frames = 1;
    std::vector<std::uint16_t> m = make_scene(sp).clean[0];
    // The scene has 16-bit samples, while the channels code 12 bits. The same shifted mosaic is
    // the reference further down.
    for (auto &v : m) v >>= 4;
    BayerSampleSpec spec;
    bayer_channels(m, w, h, &spec);
    const std::string path = movie_of(dir, "bayer.mov", {build_bayer_sample(spec)}, w, h);
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    EXPECT_EQ(src.is_rgb, 0);
    // Larger than the mosaic so that the RGB call has its three planes of room and is refused for
    // the format. Only the first w x h samples are compared.
    std::vector<std::uint16_t> out(std::size_t(w) * h * 3);
    EXPECT_EQ(frame_source_read_rgb(&src, out.data()), -1);
    // The clip has one frame, so this read shows that the refused RGB read before it did not
    // advance the source.
    ASSERT_EQ(frame_source_read(&src, out.data()), 0);
    // The source left-justifies the coded 12-bit samples to 16 bits.
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(out[i] & 15, 0);
    for (auto &v : out) v >>= 4;
    EXPECT_GE(psnr_u16(out.data(), m.data(), m.size(), 4095.0), 40.0);
    frame_source_close(&src);

    CineformReader *dec = nullptr;
    ASSERT_EQ(cineform_reader_open(&dec, path.c_str()), 0);
    // Four channels and chroma format 0 mark a mosaic; a 4:2:2 clip has three channels and format
    // 1.
    EXPECT_EQ(dec->info.bayer, 1u);
    EXPECT_EQ(dec->info.channels, 4u);
    EXPECT_EQ(dec->info.chroma_format, 0u);
    LogCapture captured;
    // The reader refuses the conversion by itself, also without the frame source in front of it,
    // and names the reason in the log.
    EXPECT_EQ(cineform_reader_read_frame_rgb(dec, 0, out.data()), -1);
    EXPECT_NE(captured.take().find("Bayer"), std::string::npos);
    cineform_reader_close(dec);
}

// Odd mosaics: the last column and row hold samples of their own phases,
// which the channels carry in their last cell.
TEST(CineformReader, OddBayerMosaicsKeepTheirLastColumnAndRow) {
    TempDir dir;
    // An odd width, an odd height and both at once, then a small frame. A width of 97 gives
    // channels of 49 cells, the last of which covers one column of the picture.
    const struct { int w, h; } cases[] = {{97, 36}, {96, 37}, {97, 37}, {33, 35}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const std::vector<std::uint16_t> m = bayer_scene_mosaics(c.w, c.h, 1)[0];
        BayerSampleSpec spec;
        bayer_channels(m, c.w, c.h, &spec);
        const std::string path = movie_of(dir, "odd.mov", {build_bayer_sample(spec)}, c.w, c.h);
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        std::vector<std::uint16_t> out(m.size());
        ASSERT_EQ(frame_source_read(&src, out.data()), 0);
        frame_source_close(&src);
        for (auto &v : out) v >>= 4;
        // Edge samples are gathered separately because they are few: 97x37 has 133 of them among
        // 3589, and damage there would be diluted in the figure for the whole frame. The corner is
        // counted once.
        std::vector<std::uint16_t> edge_ours, edge_coded;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                if (x == c.w - 1 || y == c.h - 1) {
                    edge_ours.push_back(out[std::size_t(y) * c.w + x]);
                    edge_coded.push_back(m[std::size_t(y) * c.w + x]);
                }
        EXPECT_GE(psnr_u16(edge_ours.data(), edge_coded.data(), edge_ours.size(), 4095.0), 36.0);
        EXPECT_GE(psnr_u16(out.data(), m.data(), m.size(), 4095.0), 40.0);
    }
}

TEST(CineformReader, InverseFilterOfTwoPairs) {
    // The edge formulas of two pairs read the second low value in place of
    // a third that the band does not have.
    const std::int16_t low[2] = {100, 60}, high[2] = {4, -2};
    std::int16_t out[4];
    cineform_inverse_2_6(low, 1, high, 1, 2, out, 1);
    // Worked through: (1100 - 240 + 60 + 4) >> 3 = 115, plus 4 and halved gives 59. The second
    // output is (684 >> 3) - 4 = 81, halved to 40; the last two come to 36 and 23. The order of
    // add, shift and halve matters, as each shift drops a fraction.
    EXPECT_EQ(out[0], (4 + ((11 * 100 - 4 * 60 + 60 + 4) >> 3)) >> 1);
    EXPECT_EQ(out[1], (((5 * 100 + 4 * 60 - 60 + 4) >> 3) - 4) >> 1);
    EXPECT_EQ(out[2], (-2 + ((5 * 60 + 4 * 100 - 100 + 4) >> 3)) >> 1);
    EXPECT_EQ(out[3], (((11 * 60 - 4 * 100 + 100 + 4) >> 3) + 2) >> 1);
}

TEST(CineformWriter, FrameRatesAreExact) {
    // Rates near an NTSC one snap to n x 1000 / 1001, also when they have been through a float, as
    // the last two rows show. 47.945 is too far from 48000 / 1001 and becomes its own fraction,
    // 9589 / 200. A rate of 0 falls back to 24.
    struct Case {
        double fps;
        std::uint32_t ts, d;
    } cases[] = {
        {59.94, 60000, 1001},
        {47.952, 48000, 1001},
        {47.945, 9589, 200},
        {30.0, 30, 1},
        {29.97, 30000, 1001},
        {12.5, 25, 2},
        {23.976, 24000, 1001},
        {24.0, 24, 1},
        {25.0, 25, 1},
        {50.0, 50, 1},
        {0.0, 24, 1},
        {14.985, 15000, 1001},
        {double(23.976f), 24000, 1001},
        {double(29.97f), 30000, 1001},
    };
    for (const Case &c : cases) {
        std::uint32_t ts = 0, d = 0;
        cineform_writer_rate(c.fps, &ts, &d);
        EXPECT_EQ(ts, c.ts) << c.fps;
        EXPECT_EQ(d, c.d) << c.fps;
    }
}

TEST(CineformWriter, MovieLayout) {
    TempDir dir;
    // Zero frames checks the fixed parts of the index, and two frames its growth.
    for (std::uint32_t frames : {0u, 2u}) {
        const std::string path = dir.file("w.mov");
        CineformWriter *w = nullptr;
        ASSERT_EQ(cineform_writer_open(&w, path.c_str(), 1920, 1080, 0, 24.0), 0);
        Planes pl(1920, 1080, 400, 512, 512);
        for (std::uint32_t f = 0; f < frames; ++f)
            ASSERT_EQ(cineform_writer_write_frame(w, pl.ptr, pl.stride), 0);
        ASSERT_EQ(cineform_writer_finish(w), 0);

        const std::vector<std::uint8_t> b = read_file(path);
        MemorySource src(b);
        QtAtom a;
        ASSERT_TRUE(qt_find(src, 0, b.size(), fourcc("mdat"), &a));
        EXPECT_EQ(a.start, 28u);
        // Kept aside because the loop below reuses the atom for the other paths.
        std::uint64_t mdat_size = a.size;
        // Each of these atoms grows by 12 bytes a frame, and a container passes the growth of its
        // children upwards. With two frames the moov is 551 + 24 = 575 bytes. A change to any
        // field in the index shows first in the smallest atom that holds it.
        struct Want {
            std::initializer_list<std::uint32_t> path;
            std::uint64_t size;
        } wants[] = {
            {{fourcc("moov")}, 12ull * frames + 551},
            {{fourcc("moov"), fourcc("trak")}, 12ull * frames + 435},
            {{fourcc("moov"), fourcc("trak"), fourcc("mdia")}, 12ull * frames + 335},
            {{fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf")},
             12ull * frames + 262},
            {{fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl")},
             12ull * frames + 198},
        };
        for (const Want &want : wants) {
            ASSERT_TRUE(qt_find_path(src, want.path, &a));
            EXPECT_EQ(a.size, want.size) << frames;
        }
        if (frames == 0) {
            // Without frames the mdat is only its 8-byte header, and the movie is still valid
            // enough for the probe to count 0 frames.
            EXPECT_EQ(mdat_size, 8u);
            EXPECT_EQ(cineform_reader_probe_frame_count(path.c_str()), 0);
        } else {
            CineformReader *dec = nullptr;
            ASSERT_EQ(cineform_reader_open(&dec, path.c_str()), 0);
            // The first sample follows the mdat header directly: 28 + 8 = 36.
            EXPECT_EQ(dec->offsets[0], 36u);
            EXPECT_EQ(dec->info.frame_count, frames);
            EXPECT_FLOAT_EQ(dec->info.fps, 24.0f);
            // The samples fill the mdat without gaps, so its size is the header plus their sum.
            EXPECT_EQ(mdat_size, 8u + dec->sizes[0] + dec->sizes[1]);
            cineform_reader_close(dec);
        }
    }
}

TEST(CineformWriter, ErrorsAndFullDisk) {
    TempDir dir;
    CineformWriter *w = nullptr;
    EXPECT_EQ(cineform_writer_open(nullptr, "x.mov", 64, 32, 0, 24), -1);
    EXPECT_EQ(cineform_writer_open(&w, nullptr, 64, 32, 0, 24), -1);
    // The encoder refuses the size: no file is made.
    EXPECT_EQ(cineform_writer_open(&w, dir.file("bad.mov").c_str(), 1921, 32, 0, 24), -1);
    EXPECT_EQ(cineform_writer_open(&w, dir.file("bad.mov").c_str(), 64, 32, 13, 24), -1);
    // Trying to open the path shows that a refused size or quality leaves no empty file behind.
    EXPECT_FALSE(std::ifstream(dir.file("bad.mov")).good());
    LogCapture captured;
    EXPECT_EQ(cineform_writer_open(&w, "/nonexistent/dir/x.mov", 64, 32, 0, 24), -1);
    captured.take();
    // No open so far has succeeded, so the handle must not have been set by any of them.
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(cineform_writer_finish(nullptr), 0);

    // A full disk: every write fails, and the movie is not reported finished.
    ASSERT_EQ(cineform_writer_open(&w, "/dev/full", 64, 32, 0, 24), 0);
    Planes pl(64, 32, 1, 2, 3);
    EXPECT_EQ(cineform_writer_write_frame(w, pl.ptr, pl.stride), -4);
    EXPECT_EQ(cineform_writer_write_frame(w, nullptr, pl.stride), -1);
    EXPECT_EQ(cineform_writer_finish(w), -4);
}

TEST(CineformWriter, MdatTakesTheLongFormPastFourGiB) {
    std::uint8_t h[16];
    std::uint64_t at = 0;
    // In the short form only the 4-byte size at 28 is rewritten, as the tag behind it stays: 136 -
    // 28 = 108.
    EXPECT_EQ(cineform_writer_mdat_header(36 + 100, h, &at), 4u);
    EXPECT_EQ(at, 28u);
    EXPECT_EQ(be_load_u32(h), 108u);
    // Counted from 28 the size would be 2^32, which 32 bits cannot hold. The long header therefore
    // starts 8 bytes earlier, at 20, and its 16 bytes still end at 36.
    const std::uint64_t end = 28 + 0x100000000ull;  // one byte past the 32-bit size
    EXPECT_EQ(cineform_writer_mdat_header(end, h, &at), 16u);
    EXPECT_EQ(at, 20u);
    EXPECT_EQ(be_load_u32(h), 1u);
    EXPECT_EQ(std::memcmp(h + 4, "mdat", 4), 0);
    EXPECT_EQ(be_load_u64(h + 8), end - 20);
    // The samples still start at 36, inside the long-form atom's payload.
    EXPECT_EQ(cineform_writer_mdat_header(28 + 0xFFFFFFFFull, h, &at), 4u);
}

TEST(CineformFindAtom, WalksHeadersFromTheCurrentPosition) {
    std::vector<std::uint8_t> b;
    put_be32(b, 16);
    put_tag(b, "free");
    b.resize(16, 0);
    // A size field of 1 sends the reader to the 64-bit size behind the tag. This atom spans 16 to
    // 40, and its header takes 16 bytes in place of 8.
    put_be32(b, 1);  // 64-bit size form
    put_tag(b, "skip");
    put_be64(b, 24);
    b.resize(40, 0);
    put_be32(b, 12);
    put_tag(b, "moov");
    put_be32(b, 0);
    // The stream reads straight from the vector's memory, so b must not grow or go away while f is
    // open.
    std::FILE *f = fmemopen(b.data(), b.size(), "rb");
    ASSERT_NE(f, nullptr);
    std::uint64_t start = 0, size = 0;
    EXPECT_EQ(cineform_reader_find_atom(f, std::int64_t(b.size()), fourcc("moov"), &start, &size),
              0);
    EXPECT_EQ(start, 40u);
    EXPECT_EQ(size, 12u);
    // After a match the position is just behind the atom's header, 40 + 8, ready for reading the
    // payload.
    EXPECT_EQ(ftell(f), 48);
    fseek(f, 16, SEEK_SET);
    EXPECT_EQ(cineform_reader_find_atom(f, std::int64_t(b.size()), fourcc("skip"), &start, &size),
              0);
    EXPECT_EQ(size, 24u);
    // 16 + 16: the long header is passed over whole, so the payload starts right here as well.
    EXPECT_EQ(ftell(f), 32);
    fseek(f, 0, SEEK_SET);
    // The second argument is where the search ends. With 40 the walk stops at the moov's first
    // byte and must not look at it.
    EXPECT_EQ(cineform_reader_find_atom(f, 40, fourcc("moov"), &start, &size), -1);
    fseek(f, 0, SEEK_SET);
    // Reaching the end without a match gives -1. The position has to be reset first, because the
    // search starts from wherever the stream stands.
    EXPECT_EQ(cineform_reader_find_atom(f, std::int64_t(b.size()), fourcc("mdat"), &start, &size),
              -1);
    std::fclose(f);
}
