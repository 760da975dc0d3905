// A clip whose frames claim a size their bytes cannot hold is refused when it
// is opened, before any frame-sized buffer exists (a few hundred kilobytes
// once asked for gigabytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/formats/braw/braw_dec.h"
#include "core/formats/cineform/cineform_dec.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/size_claims.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "core/formats/zraw/zraw_dec.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/cineform_bayer.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zraw_builder.h"

using namespace testkit;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kW = 64, kH = 32;

// The movie with its sample description's frame size set to w x h.
Bytes claim_in_stsd(Bytes movie, std::uint16_t w, std::uint16_t h) {
    const Bytes tag = {'s', 't', 's', 'd'};
    const auto at = std::search(movie.begin(), movie.end(), tag.begin(), tag.end());
    EXPECT_NE(at, movie.end());
    if (at == movie.end()) return movie;
    // After the tag: version and flags, the entry count, then the entry,
    // whose size fields sit 32 bytes into it.
    const std::size_t entry = static_cast<std::size_t>(at - movie.begin()) + 4 + 8;
    be_store_u16(&movie[entry + 32], w);
    be_store_u16(&movie[entry + 34], h);
    return movie;
}

Bytes prores_movie(const TempDir &dir) {
    const std::string path = dir.file("p.mov");
    EXPECT_TRUE(write_prores_clip(path, make_scene({.width = 256, .height = 32, .frames = 2})));
    return read_file(path);
}

Bytes zraw_movie(int w, int h, std::uint32_t frames = 2) {
    ZrawMovieSpec spec;
    spec.width = w;
    spec.height = h;
    for (std::uint32_t i = 0; i < frames; ++i)
        spec.samples.push_back(zraw_encode_frame(ari_test_samples(kW, kH, 11, i), kW, kH));
    return build_zraw_movie(spec);
}

Bytes cineform_movie(int w, int h, std::size_t frames = 2) {
    MovieSpec m;
    m.codec = "CFHD";
    m.width = w;
    m.height = h;
    std::vector<std::uint16_t> s = make_scene({.width = kW, .height = kH, .frames = 1}).clean[0];
    for (auto &v : s) v >>= 4;
    BayerSampleSpec spec;
    bayer_channels(s, kW, kH, &spec);
    m.samples.assign(frames, build_bayer_sample(spec));
    return build_movie(m);
}

// A Blackmagic RAW clip whose frames' headers claim w x h.
Bytes braw_movie(std::uint16_t w, std::uint16_t h) {
    auto frames = encode_braw_frames(braw_layout(kW, kH, 1, 1, 32),
                                     make_scene({.width = kW, .height = kH, .frames = 2}).noisy);
    for (Bytes &f : frames) {
        const std::size_t chunk = be_load_u32(f.data());
        be_store_u16(&f[chunk + 12], w);
        be_store_u16(&f[chunk + 14], h);
    }
    MovieSpec spec;
    spec.codec = "brhq";
    spec.width = kW;
    spec.height = kH;
    return build_braw_clip(frames, spec);
}

}  // namespace

TEST(SizeClaims, ClaimsTheFramesCannotHoldAreRefusedAtOpen) {
    TempDir dir;
    const Bytes prores = prores_movie(dir);
    struct Case {
        const char *what;
        const char *suffix;
        std::function<Bytes()> bytes;
        const char *said;
    } cases[] = {
        {"ProRes RAW claiming 16384x16384", ".mov",
         [&] { return claim_in_stsd(prores, 16384, 16384); },
         "frames claim 16384x16384 samples, but its largest frame holds"},
        {"ZRAW claiming 16384x16384", ".zraw", [] { return zraw_movie(16384, 16384); },
         "frames claim 16384x16384 samples, but its largest frame holds"},
        {"CineForm claiming 16384x16384", ".mov", [] { return cineform_movie(16384, 16384); },
         "frames claim 16384x16384 samples, but its largest frame holds"},
        {"Blackmagic RAW claiming 65535x65535", ".braw", [] { return braw_movie(65535, 65535); },
         "tiles do not cover its 65535x65535 samples"},
        {"ProRes RAW claiming 40000x8", ".mov", [&] { return claim_in_stsd(prores, 40000, 8); },
         "larger than any camera records"},
        // Small claims fit any frame's bytes: the frames' own headers tell.
        {"ProRes RAW claiming 1x1", ".mov", [&] { return claim_in_stsd(prores, 1, 1); },
         "its sample description says 1x1 and its frames' headers 256x32: the size is damaged"},
        {"Blackmagic RAW claiming 1x1", ".braw", [] { return braw_movie(1, 1); },
         "no frame header can be read (a field out of range, or tiles outside its frame size)"},
        {"ProRes RAW claiming 240x32", ".mov", [&] { return claim_in_stsd(prores, 240, 32); },
         "its sample description says 240x32 and its frames' headers 256x32"},
        // No frame backs a claim, and there is nothing to read.
        {"ZRAW with no frames claiming 16384x16384", ".zraw",
         [] { return zraw_movie(16384, 16384, 0); }, "it holds no frames"},
        {"CineForm with no frames", ".mov", [] { return cineform_movie(kW, kH, 0); },
         "it holds no frames"},
        {"ZRAW claiming 1x1", ".zraw", [] { return zraw_movie(1, 1); },
         "its frame size 1x1 is smaller than one 2x2 cell of the colour filter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(std::string("claim") + c.suffix);
        write_file(path, c.bytes());
        FrameSource src;
        LogCapture captured;
        EXPECT_NE(frame_source_open(&src, path.c_str()), 0);
        const std::string err = captured.take();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(src.context, nullptr);
    }

    // One damaged frame header does not outvote the description that the
    // next frame agrees with: that frame alone is damaged.
    Bytes one_bad = prores;
    const Bytes tag = {'p', 'r', 'r', 'f'};
    const auto first = std::search(one_bad.begin(), one_bad.end(), tag.begin(), tag.end());
    ASSERT_NE(first, one_bad.end());
    be_store_u16(&*first - 4 + kProresRawWidthOffset, 1);
    const std::string path = dir.file("one_bad.mov");
    write_file(path, one_bad);
    FrameSource src;
    LogCapture captured;
    EXPECT_EQ(frame_source_open(&src, path.c_str()), 0);
    captured.take();
    EXPECT_EQ(src.width, 256u);
    frame_source_close(&src);
}

// The least bytes each format codes a frame in, worked by hand, and what
// the check says of them.
TEST(SizeClaims, LeastFrameBytesOfEachFormat) {
    // 16384 columns: 64 tiles of 256, 1024 rows of tiles; 80 header bytes.
    EXPECT_EQ(prores_raw_least_frame_bytes(16384, 16384), 80u + 10u * 64 * 1024);
    EXPECT_EQ(prores_raw_least_frame_bytes(257, 17), 80u + 10u * 2 * 2);
    // 16384 columns: 256 groups of 65 bits, 130 words of 128 bits a row.
    EXPECT_EQ(zraw_least_frame_bytes(16384, 16384), 256u + 16384u * 130 * 16);
    EXPECT_EQ(zraw_least_frame_bytes(64, 1), 64u + 16u);
    EXPECT_EQ(cineform_least_sample_bytes(16384, 16384), 1024u * 1024 * 8);
    EXPECT_EQ(frame_size_claim_refusal(1920, 1080, 5000, 4000), "");
    EXPECT_EQ(frame_size_claim_refusal(0, 1080, 5000, 0), "its frame size 0x1080 is empty");
    EXPECT_NE(frame_size_claim_refusal(20000, 20000, 1u << 30, 0).find("larger than any camera"),
              std::string::npos);
    EXPECT_EQ(frame_size_claim_refusal(16384, 16384, 515000, 34000000),
              "its frames claim 16384x16384 samples, but its largest frame holds 515 KB where a "
              "frame of that size needs at least 34 MB: the size is damaged");
}
