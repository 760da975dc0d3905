#include "core/formats/zraw/zraw_dec.h"
#include "core/formats/zraw/zraw_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/formats/frame_source.h"
#include "core/formats/io/bit_reader.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zraw_builder.h"

using namespace testkit;

namespace {

// A frame of one 64-sample row from hand-written bits after a 256-byte header,
// with zeros after them up to the end of the row (rows bytes long).
std::vector<std::uint8_t> frame_from_bits(BitWriter &bw, std::size_t row) {
    std::vector<std::uint8_t> f(256, 0);
    const auto data = bw.take();
    f.insert(f.end(), data.begin(), data.end());
    f.resize(256 + row, 0);
    return f;
}

// Samples that coded groups carry (below 2048) with raw-only values mixed in.
std::vector<std::uint16_t> clip_samples(int w, int h, std::uint32_t seed) {
    auto s = ari_test_samples(w, h, 12, seed);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Most groups small enough to be coded, with runs of large and small
        // values so that the adaptive shift moves; every fifth row raw.
        const std::size_t row = i / static_cast<std::size_t>(w);
        if (row % 5 != 4) s[i] = static_cast<std::uint16_t>(s[i] >> ((i / 7) % 12));
        s[i] = std::min<std::uint16_t>(s[i], row % 5 == 4 ? 4095 : 2047);
    }
    return s;
}

std::vector<std::uint16_t> shifted(const std::vector<std::uint16_t> &s) {
    std::vector<std::uint16_t> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::uint16_t>(s[i] << 4);
    return out;
}

std::int32_t open_quiet(ZrawReader **dec, const std::string &path, std::string *err = nullptr) {
    LogCapture captured;
    const std::int32_t rc = zraw_reader_open(dec, path.c_str());
    const std::string e = captured.take();
    if (err) *err = e;
    return rc;
}

}  // namespace

// Bits worked by hand from the group coding.
TEST(ZrawDecode, CodedGroupByHand) {
    BitWriter bw;
    bw.put(0, 1);       // coded group
    bw.put(1, 1);       // q = 0, n = 0: v = 0, sample 0
    bw.put(1, 4);       // 0001: q = 3,
    bw.put(1, 1);       //   next bit 1: k = 4; n = 0: v = 4, sample 2
    bw.put(0, 12);      // twelve zeros: escape (no one consumed),
    bw.put(0x7FF, 12);  //   v = 0x7FF + 1 = 0x800, sample 0x400
    // count 3, sum 0x804: n = min(684, 12) = 12
    bw.put(1, 2);       // 01: k = 1, v = 1 x 4096 + the next 12 bits,
    bw.put(0x003, 12);  //   v = 4099 clamped to 4095, odd: sample 0
    // The rest of the data is zeros: twelve-zero escapes with v = 1, sample 0
    // (1486 bits in all, 192 bytes with the row's alignment).
    std::vector<std::uint16_t> out(64, 0xEEEE);
    const auto f = frame_from_bits(bw, 192);
    ASSERT_EQ(zraw_decode_frame(f.data(), f.size(), 64, 1, 12, out.data()), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 2 << 4);
    EXPECT_EQ(out[2], 0x400 << 4);
    EXPECT_EQ(out[3], 0);
    for (int i = 4; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(ZrawDecode, RawGroupAndFrameChecks) {
    BitWriter bw;
    bw.put(1, 1);
    for (int i = 0; i < 64; ++i) bw.put(4095, 12);
    auto f = frame_from_bits(bw, 112);  // 769 bits
    std::vector<std::uint16_t> out(64);
    ASSERT_EQ(zraw_decode_frame(f.data(), f.size(), 64, 1, 12, out.data()), 0);
    EXPECT_EQ(out, std::vector<std::uint16_t>(64, 4095 * 16));

    EXPECT_EQ(zraw_decode_frame(f.data(), 63, 64, 1, 12, out.data()), -2);
    f[0] = 0x45, f[1] = 0xA3, f[2] = 0x2D, f[3] = 0xEF;
    EXPECT_EQ(zraw_decode_frame(f.data(), f.size(), 64, 1, 12, out.data()), -4);
    EXPECT_EQ(zraw_decode_frame(f.data(), f.size(), 0, 1, 12, out.data()), -1);
    // A frame of 64 bytes is all header: its row runs past its end.
    std::vector<std::uint8_t> tiny(64, 0);
    EXPECT_EQ(zraw_decode_frame(tiny.data(), tiny.size(), 64, 1, 12, out.data()), ZRAW_ERR_DATA);
    // Its rows end where its bytes do, or before zero padding only: a row
    // cut short, or coded bytes left over, is damage.
    f[0] = 0;
    EXPECT_EQ(zraw_decode_frame(f.data(), 256 + 96, 64, 1, 12, out.data()), ZRAW_ERR_DATA);
    f.resize(256 + 127, 0);
    EXPECT_EQ(zraw_decode_frame(f.data(), f.size(), 64, 1, 12, out.data()), 0);
    f[256 + 120] = 1;
    EXPECT_EQ(zraw_decode_frame(f.data(), f.size(), 64, 1, 12, out.data()), ZRAW_ERR_DATA);
    f[256 + 120] = 0;
    f.resize(256 + 128, 0);
    EXPECT_EQ(zraw_decode_frame(f.data(), f.size(), 64, 1, 12, out.data()), ZRAW_ERR_DATA);
    // A width of 1 has no groups: zeros.
    std::vector<std::uint8_t> zeros(264, 0);
    out[0] = 9;
    ASSERT_EQ(zraw_decode_frame(zeros.data(), zeros.size(), 1, 1, 12, out.data()), 0);
    EXPECT_EQ(out[0], 0);
}

// Widths whose rows are whole groups, part of a group (6000: 94 groups, the
// last 16 samples dropped) and short; coded and raw groups, every escape.
TEST(ZrawDecode, RoundTripsEncodedFrames) {
    for (int width : {128, 200, 6000, 34, 2}) {
        const int height = width > 1000 ? 2 : 7;
        const auto s = clip_samples(width, height, static_cast<std::uint32_t>(width));
        const auto f = zraw_encode_frame(s, width, height);
        std::vector<std::uint16_t> out(s.size(), 0xEEEE);
        ASSERT_EQ(zraw_decode_frame(f.data(), f.size(), static_cast<std::uint32_t>(width),
                                    static_cast<std::uint32_t>(height), 12, out.data()),
                  0);
        EXPECT_EQ(out, shifted(s)) << width;
    }
}

TEST(ZrawReader, OpensClipsAndReadsFrames) {
    TempDir dir;
    const int w = 72, h = 5;
    std::vector<std::vector<std::uint16_t>> frames;
    ZrawMovieSpec spec;
    spec.width = w;
    spec.height = h;
    for (std::uint32_t i = 0; i < 3; ++i) {
        frames.push_back(clip_samples(w, h, 100 + i));
        spec.samples.push_back(zraw_encode_frame(frames.back(), w, h));
    }
    const std::string path = dir.file("A001.ZRAW");
    write_file(path, build_zraw_movie(spec));

    LogCapture captured;
    EXPECT_EQ(probe_frame_count(path.c_str()), 3);
    std::uint32_t pw = 0, ph = 0;
    EXPECT_EQ(probe_dimensions(path.c_str(), &pw, &ph), 0);
    EXPECT_EQ(zraw_probe_dimensions(path.c_str(), nullptr, nullptr), 0);
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    const std::string err = captured.take();
    EXPECT_NE(err.find("zraw_dec: opened " + path + " — 72x5, 3 frames, 23.98 fps, 12-bit\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(pw, 72u);
    EXPECT_EQ(ph, 5u);
    EXPECT_EQ(src.format, INPUT_FORMAT_ZRAW);
    EXPECT_NEAR(src.fps, 23.976f, 0.001f);
    std::vector<std::uint16_t> out(w * h);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(frame_source_read(&src, out.data()), 0);
        EXPECT_EQ(src.frame_index, i + 1);
        EXPECT_EQ(out, shifted(frames[i]));
    }
    EXPECT_EQ(frame_source_read(&src, out.data()), -1);
    EXPECT_EQ(src.frame_index, 3u);
    frame_source_close(&src);
    EXPECT_EQ(src.context, nullptr);
}

TEST(ZrawReader, TrackAndTableVariants) {
    struct Case {
        const char *what;
        void (*edit)(ZrawMovieSpec &);
        float fps;
        int frames;
    };
    const Case cases[] = {
        {"audio track first", [](ZrawMovieSpec &s) { s.audio_track_first = true; }, 23.976f, 4},
        {"no hdlr", [](ZrawMovieSpec &s) { s.hdlr = false; }, 23.976f, 4},
        {"mdhd version 1", [](ZrawMovieSpec &s) { s.mdhd_version = 1; }, 23.976f, 4},
        {"no stts", [](ZrawMovieSpec &s) { s.sample_delta = 0; }, 0.0f, 4},
        {"co64", [](ZrawMovieSpec &s) { s.co64 = true; }, 23.976f, 4},
        {"two samples per chunk", [](ZrawMovieSpec &s) { s.samples_per_chunk = 2; }, 23.976f, 4},
        {"one common size", [](ZrawMovieSpec &s) { s.common_size = true; }, 23.976f, 4},
        {"more chunks than samples", [](ZrawMovieSpec &s) { s.extra_chunks = 3; }, 23.976f, 4},
    };
    TempDir dir;
    const int w = 64, h = 2;
    std::vector<std::vector<std::uint16_t>> frames;
    for (std::uint32_t i = 0; i < 4; ++i) frames.push_back(clip_samples(w, h, 7));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZrawMovieSpec spec;
        spec.width = w;
        spec.height = h;
        // Equal frames so that one common size fits them all.
        for (const auto &f : frames) spec.samples.push_back(zraw_encode_frame(f, w, h));
        c.edit(spec);
        const std::string path = dir.file("v.mov");
        write_file(path, build_zraw_movie(spec));
        ZrawReader *dec = nullptr;
        ASSERT_EQ(open_quiet(&dec, path), 0);
        ZrawInfo info{};
        ASSERT_EQ(zraw_reader_get_info(dec, &info), 0);
        EXPECT_EQ(info.width, 64u);
        EXPECT_EQ(info.bit_depth, 12u);
        EXPECT_EQ(info.reserved, 0u);
        EXPECT_NEAR(info.fps, c.fps, 0.001f);
        EXPECT_EQ(info.frame_count, static_cast<std::uint32_t>(c.frames));
        std::vector<std::uint16_t> out(w * h);
        for (int i = 0; i < c.frames; ++i) {
            ASSERT_EQ(zraw_reader_read_frame(dec, i, out.data()), 0) << i;
            EXPECT_EQ(out, shifted(frames[static_cast<std::size_t>(i)]));
        }
        EXPECT_EQ(zraw_reader_read_frame(dec, c.frames, out.data()), -1);
        EXPECT_EQ(zraw_reader_read_frame(dec, -1, out.data()), -1);
        zraw_reader_close(dec);
    }
}

// Chunks that do not divide the samples evenly: only the samples the chunks
// reach get an offset; the others fail to read instead of reading an
// undefined place.
TEST(ZrawReader, SamplesWithoutAnOffsetFail) {
    TempDir dir;
    ZrawMovieSpec spec;
    spec.width = 64;
    spec.height = 1;
    for (std::uint32_t i = 0; i < 5; ++i)
        spec.samples.push_back(zraw_encode_frame(clip_samples(64, 1, i), 64, 1));
    spec.samples_per_chunk = 2;  // chunks of 2, 2 and 1: 5 div 3 = 1 per chunk
    const std::string path = dir.file("uneven.zraw");
    write_file(path, build_zraw_movie(spec));
    ZrawReader *dec = nullptr;
    ASSERT_EQ(open_quiet(&dec, path), 0);
    std::vector<std::uint16_t> out(64);
    EXPECT_EQ(zraw_reader_read_frame(dec, 0, out.data()), 0);
    EXPECT_EQ(out, shifted(clip_samples(64, 1, 0)));
    EXPECT_EQ(zraw_reader_read_frame(dec, 3, out.data()), -1);
    EXPECT_EQ(zraw_reader_read_frame(dec, 4, out.data()), -1);
    zraw_reader_close(dec);
}

TEST(ZrawReader, OpenFailures) {
    TempDir dir;
    ZrawReader *dec = reinterpret_cast<ZrawReader *>(1);
    EXPECT_EQ(zraw_reader_open(&dec, dir.file("clip.avi").c_str()), -2);  // before any open
    EXPECT_EQ(dec, nullptr);
    EXPECT_EQ(zraw_reader_open(nullptr, "a.zraw"), -1);
    EXPECT_EQ(zraw_reader_open(&dec, nullptr), -1);
    EXPECT_EQ(zraw_reader_open(&dec, dir.file("absent.zraw").c_str()), -1);
    EXPECT_EQ(zraw_reader_get_info(nullptr, nullptr), -1);
    zraw_reader_close(nullptr);

    std::string err;
    write_file(dir.file("nomoov.zraw"), std::vector<std::uint8_t>(100, 0));
    EXPECT_EQ(open_quiet(&dec, dir.file("nomoov.zraw"), &err), -2);
    EXPECT_EQ(err, "zraw_dec: no moov atom\n");

    struct Case {
        const char *what;
        void (*edit)(ZrawMovieSpec &);
    };
    const Case tracks[] = {
        {"another codec", [](ZrawMovieSpec &s) { s.codec = "avc1"; }},
        {"width 0", [](ZrawMovieSpec &s) { s.width = 0; }},
        {"height 0", [](ZrawMovieSpec &s) { s.height = 0; }},
    };
    for (const Case &c : tracks) {
        ZrawMovieSpec spec;
        spec.samples = {std::vector<std::uint8_t>(300, 0)};
        c.edit(spec);
        const std::string path = dir.file("bad.zraw");
        write_file(path, build_zraw_movie(spec));
        EXPECT_EQ(open_quiet(&dec, path, &err), -2) << c.what;
        EXPECT_EQ(err, "zraw_dec: no 'zraw' video track found\n") << c.what;
        FrameSource src;
        LogCapture captured;
        EXPECT_EQ(frame_source_open(&src, path.c_str()), -1);
        EXPECT_EQ(probe_frame_count(path.c_str()), -1);
        captured.take();
    }
}

// A track without a sample size table has no frames: nothing backs its
// frame size, and nothing is to be read.
TEST(ZrawReader, NoSamplesIsRefused) {
    TempDir dir;
    ZrawMovieSpec spec;
    spec.width = 64;
    spec.height = 2;
    spec.samples.push_back(zraw_encode_frame(clip_samples(64, 2, 1), 64, 2));
    spec.stsz = false;
    const std::string path = dir.file("empty.zraw");
    write_file(path, build_zraw_movie(spec));
    ZrawReader *dec = nullptr;
    std::string err;
    EXPECT_EQ(open_quiet(&dec, path, &err), -2);
    EXPECT_EQ(dec, nullptr);
    EXPECT_EQ(err, "zraw_dec: cannot read " + path + ": it holds no frames\n");
}

// A file cut anywhere is refused at open, or opens and then fails (with a
// reason) exactly the frames whose bytes are missing; what it reads matches
// the whole file's frames.
TEST(ZrawReader, TruncatedFiles) {
    TempDir dir;
    ZrawMovieSpec spec;
    spec.width = 64;
    spec.height = 3;
    for (std::uint32_t i = 0; i < 2; ++i)
        spec.samples.push_back(zraw_encode_frame(clip_samples(64, 3, i), 64, 3));
    const auto whole = build_zraw_movie(spec);
    const std::string path = dir.file("cut.zraw");
    write_file(path, whole);
    std::vector<std::vector<std::uint16_t>> expected(2, std::vector<std::uint16_t>(64 * 3));
    {
        ZrawReader *dec = nullptr;
        ASSERT_EQ(open_quiet(&dec, path), 0);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(zraw_reader_read_frame(dec, i, expected[i].data()), 0);
        zraw_reader_close(dec);
    }
    int opened = 0, refused = 0;
    for (std::size_t cut = 0; cut < whole.size(); cut += 13) {
        write_file(
            path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
        ZrawReader *dec = nullptr;
        std::string err;
        if (open_quiet(&dec, path, &err) != 0) {
            ++refused;
            EXPECT_NE(err, "") << cut;
            continue;
        }
        ++opened;
        for (int i = 0; i < 2; ++i) {
            std::vector<std::uint16_t> out(64 * 3 + 64, 0xBEEF);
            LogCapture captured;
            const std::int32_t rc = zraw_reader_read_frame(dec, i, out.data());
            const std::string log = captured.take();
            EXPECT_TRUE(std::all_of(out.begin() + 64 * 3, out.end(),
                                    [](std::uint16_t v) { return v == 0xBEEF; }))
                << cut << " frame " << i << ": wrote past the frame";
            if (rc == 0) {
                EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), out.begin()))
                    << cut << " frame " << i;
            } else {
                EXPECT_LT(rc, 0) << cut;
                EXPECT_NE(log, "") << cut << " frame " << i;
            }
        }
        zraw_reader_close(dec);
    }
    EXPECT_GT(refused, 0);
}
