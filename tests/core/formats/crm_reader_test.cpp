/*
 * Takes synthetic clips through the whole reading path: the encoder fixture makes frames, the
 * movie builder wraps them in a QuickTime container in a temporary directory, and the file is then
 * opened either as a frame source or as a bare index. Decoded pictures are compared with the
 * mosaic the fixture expects. Other tests parse a codec header straight from bytes, or damage a
 * clip at a chosen place and check the return code, the log message and the frame position. An
 * index opened successfully is released with crm_index_free before it is used again.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/formats/crm/crm_dec.h"
#include "core/formats/crm/crm_reader.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "tests/fixtures/crm_encoder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Planes of 48 by 40 make a sensor picture of 96 by 80, the size the tests below expect. Tiles 24
// wide give two columns, and a tile height of 0 leaves a single row.
CrmFrameSpec small_spec() {
    CrmFrameSpec s;
    s.plane_width = 48;
    s.plane_height = 40;
    s.tile_width = 24;
    s.tile_height = 0;
    return s;
}

// Frame i has its planes made from the number 100 + i rather than a shared one, so that a reader
// returning the wrong frame can be noticed.
std::vector<CrmFrame> frames(int n, const CrmFrameSpec &s = small_spec()) {
    std::vector<CrmFrame> out;
    for (int i = 0; i < n; ++i)
        out.push_back(build_crm_frame(s, crm_test_planes(s, 100 + static_cast<std::uint32_t>(i))));
    return out;
}

// Inserts atom bytes at the start of the top-level moov's payload (moov
// follows mdat, so no chunk offset moves).
std::vector<std::uint8_t> insert_in_moov(std::vector<std::uint8_t> file,
                                         const std::vector<std::uint8_t> &atom) {
    // Steps over the top-level atoms by their sizes until the type at offset 4 is moov. The caller
    // must pass a file that has one.
    std::size_t pos = 0;
    while (pos + 8 <= file.size() && be_load_u32(&file[pos + 4]) != fourcc("moov")) {
        std::uint64_t size = be_load_u32(&file[pos]);
        // A 32-bit size of 1 means that the real size follows the type as a 64-bit number.
        if (size == 1) size = be_load_u64(&file[pos + 8]);
        pos += size;
    }
    // The atom's size field has to grow with its payload, or a parser would stop before the last
    // of the old children. The new bytes go in right after the 8-byte header.
    be_store_u32(&file[pos], be_load_u32(&file[pos]) + static_cast<std::uint32_t>(atom.size()));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(pos + 8), atom.begin(), atom.end());
    return file;
}

}  // namespace

TEST(CrmReader, ClipOpensAsFrameSource) {
    TempDir dir;
    // With two samples per chunk, the three frames fall into chunks of two and one, so frame 1 can
    // only be found by adding the size of frame 0 to its chunk's offset.
    for (int per_chunk : {1, 2}) {
        const auto fr = frames(3);
        MovieSpec base;
        base.samples_per_chunk = per_chunk;
        const std::string path = dir.file("clip.CRM");
        write_file(path, build_crm_clip(fr, base));
        EXPECT_EQ(detect_format(path.c_str()), INPUT_FORMAT_CRM);
        EXPECT_EQ(probe_frame_count(path.c_str()), 3);
        std::uint32_t w = 0, h = 0;
        ASSERT_EQ(probe_dimensions(path.c_str(), &w, &h), 0);
        EXPECT_EQ(w, 96u);
        EXPECT_EQ(h, 80u);

        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        EXPECT_EQ(src.width, 96u);
        EXPECT_EQ(src.height, 80u);
        EXPECT_EQ(src.frame_count, 3u);
        EXPECT_NEAR(src.fps, 24000.0 / 1001.0, 1e-4);
        EXPECT_EQ(src.is_rgb, 0);
        // One value per sensor position, not three, since the source reports a mosaic rather than
        // RGB.
        std::vector<std::uint16_t> out(96 * 80);
        for (std::size_t i = 0; i < fr.size(); ++i) {
            ASSERT_EQ(frame_source_read(&src, out.data()), 0);
            EXPECT_EQ(out, crm_expected_bayer(fr[i])) << "frame " << i;
            // The index names the next frame to read, so after frame i it is i + 1.
            EXPECT_EQ(src.frame_index, i + 1);
        }
        // Reading past the last frame reports failure and leaves the index at the frame count,
        // unlike a damaged frame, which moves it on.
        EXPECT_EQ(frame_source_read(&src, out.data()), -1);
        EXPECT_EQ(src.frame_index, 3u);
        frame_source_close(&src);
        EXPECT_EQ(src.context, nullptr);
    }
}

// Whatever the Bayer layout, the frame source hands over R G / G B with every
// row and column of the sensor: red at the top left, blue at the bottom
// right, and no sample of any edge lost to the turn.
TEST(CrmReader, EveryLayoutComesOutRggb) {
    TempDir dir;
    const int W = 48, H = 44;
    for (std::uint32_t layout = 0; layout < 4; ++layout) {
        SCOPED_TRACE(testing::Message() << "layout " << layout);
        CrmFrameSpec s;
        // Without wavelet levels and with a single tile, the flat planes below test only the
        // placing of samples.
        s.levels = 0;
        s.plane_width = W / 2;
        s.plane_height = H / 2;
        s.tile_width = s.tile_height = 0;
        s.cfa_layout = layout;
        // R, G1, G2, B
        std::vector<std::vector<std::int32_t>> planes;
        // Each plane is flat, stored relative to the middle value 2048: R is 100, G1 200, G2 300
        // and B 400 once that is added back.
        for (int k = 0; k < 4; ++k) planes.emplace_back(W * H / 4, 100 * (k + 1) - 2048);
        const std::string path = dir.file(std::string(1, char('0' + layout)) + ".crm");
        write_file(path, build_crm_clip({build_crm_frame(s, planes)}));
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        std::vector<std::uint16_t> out(W * H);
        ASSERT_EQ(frame_source_read(&src, out.data()), 0);
        frame_source_close(&src);
        // Mismatches are counted and checked once, so that a wrong layout gives one failure
        // instead of thousands.
        std::size_t wrong = 0;
        // The parities of y and x pick the plane: top left 0 expects 100 << 4 = 1600, bottom right
        // 3 expects 400 << 4 = 6400. The shift binds tighter than the comparison, so it applies to
        // the expected value alone.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                wrong += out[y * W + x] != (100 * ((y & 1) * 2 + (x & 1) + 1)) << 4;
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(CrmReader, IndexOfTheVideoTrack) {
    TempDir dir;
    const std::string path = dir.file("c.crm");
    const auto fr = frames(2);
    // A sound track ahead of the video track is passed over.
    std::vector<std::uint8_t> smhd(8, 0), mdhd(24, 0);
    // Its media header is all zeros, so taking the timescale from this track would spoil the frame
    // rate checked below.
    Atom sound("trak", {},
               {Atom("mdia", {}, {Atom("mdhd", mdhd), Atom("minf", {}, {Atom("smhd", smhd)})})});
    MovieSpec base;
    // Version 1 stores two 64-bit times after the 4 bytes of version and flags, hence 4 + 16 = 20.
    base.mdhd_version = 1;  // timescale from payload offset 20
    write_file(path, insert_in_moov(build_crm_clip(fr, base), sound.serialize()));
    CrmIndex idx;
    ASSERT_EQ(crm_index_open(path.c_str(), &idx), 0);
    EXPECT_EQ(idx.mov.frame_count, 2u);
    EXPECT_EQ(idx.mov.width, 96u);
    // The codec header keeps the size of one plane, while the movie index reports the full sensor,
    // twice as wide.
    EXPECT_EQ(idx.cmp1.width, 48u);
    EXPECT_EQ(idx.cmp1.tile_width, 24u);
    EXPECT_NEAR(idx.mov.fps, 24000.0 / 1001.0, 1e-9);
    for (int i = 0; i < 2; ++i) {
        std::uint8_t *bytes = nullptr;
        std::uint64_t size = 0;
        ASSERT_EQ(mov_index_read_frame(path.c_str(), &idx.mov, i, &bytes, &size), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size),
                  fr[static_cast<std::size_t>(i)].bytes);
        // The read hands over an array that the caller owns and must release with delete[].
        delete[] bytes;
    }
    // Freeing also clears the tables and the codec header, so the same structure can be opened
    // again below. A null pointer is accepted too.
    crm_index_free(&idx);
    EXPECT_EQ(idx.mov.offsets, nullptr);
    EXPECT_EQ(idx.cmp1.width, 0u);
    crm_index_free(nullptr);

    // No stts: no frame rate (not the timescale); one common sample size.
    MovieSpec plain;
    plain.sample_delta = 0;
    plain.common_sample_size = true;
    plain.co64 = true;
    // A common sample size can only describe frames of equal length, so one frame is repeated
    // three times. The index still has to supply a size and an offset for each.
    const auto same = std::vector<CrmFrame>(3, fr[0]);
    write_file(path, build_crm_clip(same, plain));
    ASSERT_EQ(crm_index_open(path.c_str(), &idx), 0);
    EXPECT_EQ(idx.mov.fps, 0.0);
    EXPECT_EQ(idx.mov.sizes[2], fr[0].bytes.size());
    EXPECT_EQ(idx.mov.offsets[2], idx.mov.offsets[1] + fr[0].bytes.size());
    crm_index_free(&idx);
}

TEST(CrmReader, CodecHeaderFields) {
    // Numbers in the payload are big-endian. It has 85 bytes because the colour depth sits in the
    // last one, at offset 84.
    std::vector<std::uint8_t> p(85, 0);
    be_store_u16(&p[4], 0x200);
    be_store_u32(&p[8], 2000);
    be_store_u32(&p[12], 1000);
    be_store_u32(&p[16], 1024);
    be_store_u32(&p[20], 600);
    p[24] = 10;
    p[25] = 0x41;  // 4 planes, layout 1
    p[26] = 0x33;  // encoding 3, 3 levels
    p[27] = 0xC0;
    be_store_u32(&p[28], 4444);
    p[84] = 12;
    // The colour depth of 12 is taken only with four planes, bit 7 of byte 32, bit 6 of byte 56
    // and a payload that reaches offset 84. In the other cases it falls back to the sample depth
    // of 10.
    struct Case {
        const char *name;
        std::uint32_t length;
        std::uint8_t b32, b56, planes_byte;
        std::uint32_t color_bits, width;
    } cases[] = {
        {"both flags", 85, 0x80, 0x40, 0x41, 12, 1000},
        {"no bit 7 at 32", 85, 0x00, 0x40, 0x41, 10, 1000},
        {"no bit 6 at 56", 85, 0x80, 0x00, 0x41, 10, 1000},
        {"payload of 84 bytes", 84, 0x80, 0x40, 0x41, 10, 1000},
        {"one plane", 85, 0x80, 0x40, 0x11, 10, 2000},
    };
    // The cases share one buffer, so all three varying bytes are set each time.
    for (const Case &c : cases) {
        p[32] = c.b32;
        p[56] = c.b56;
        p[25] = c.planes_byte;
        Cmp1Header h{};
        crm_parse_cmp1(p.data(), c.length, &h);
        EXPECT_EQ(h.color_bits, c.color_bits) << c.name;
        // With four planes the sensor width of 2000 is halved to 1000; with one plane it stays
        // 2000. The stored height is half the stored width, so that ratio holds in both cases.
        EXPECT_EQ(h.width, c.width) << c.name;
        EXPECT_EQ(h.height, c.width / 2) << c.name;
    }
    Cmp1Header h{};
    // The last case left the one-plane value here.
    p[25] = 0x41;
    crm_parse_cmp1(p.data(), 85, &h);
    EXPECT_EQ(h.version, 0x200u);
    // Tile sizes are halved along with the plane: 1024 by 600 becomes 512 by 300.
    EXPECT_EQ(h.tile_width, 512u);
    EXPECT_EQ(h.tile_height, 300u);
    EXPECT_EQ(h.bits, 10u);
    EXPECT_EQ(h.planes, 4u);
    EXPECT_EQ(h.cfa_layout, 1u);
    EXPECT_EQ(h.encoding, 3u);
    EXPECT_EQ(h.levels, 3u);
    EXPECT_EQ(h.header_flag_7, 1u);
    EXPECT_EQ(h.header_flag_6, 1u);
    EXPECT_EQ(h.frame_header_size, 4444u);
    // The 32-bit field at offset 28 needs 32 bytes, so 31 are too few, and the call must leave the
    // caller's structure as it was.
    Cmp1Header untouched{};
    untouched.width = 7;
    crm_parse_cmp1(p.data(), 31, &untouched);
    EXPECT_EQ(untouched.width, 7u);
}

// Only the first "CMP1" box of the sample entry counts, and only when it is
// at least 40 bytes long and lies inside the entry.
TEST(CrmReader, ClipsWithoutAUsableCodecHeader) {
    TempDir dir;
    const std::string path = dir.file("c.crm");
    const auto fr = frames(2);
    // A complete box: its size including the 8-byte header, the tag, then the codec payload.
    std::vector<std::uint8_t> good;
    put_be32(good, static_cast<std::uint32_t>(fr[0].cmp1.size() + 8));
    put_tag(good, "CMP1");
    good.insert(good.end(), fr[0].cmp1.begin(), fr[0].cmp1.end());
    std::vector<std::uint8_t> small;
    put_be32(small, 16);
    put_tag(small, "CMP1");
    small.resize(16, 0);
    std::vector<std::uint8_t> overlong = good;
    // Only the size is changed, so the box claims to run well beyond the bytes of the sample
    // entry.
    be_store_u32(&overlong[0], 4000);

    struct Case {
        const char *name;
        std::vector<std::uint8_t> extra;
        std::string codec;
    } cases[] = {
        {"a short box first",
         [&] {
             auto e = small;
             e.insert(e.end(), good.begin(), good.end());
             return e;
         }(),
         "CRAW"},
        {"a box past the entry", overlong, "CRAW"},
        {"another codec", good, "avc1"},
    };
    for (const Case &c : cases) {
        // The movie is built without the CRM helper, so the extra bytes given here are where a
        // codec header would come from.
        MovieSpec spec;
        spec.codec = c.codec;
        for (const auto &f : fr) spec.samples.push_back(f.bytes);
        spec.sample_entry_extra = c.extra;
        write_file(path, build_movie(spec));
        CrmIndex idx;
        // The container itself is sound, so indexing succeeds and counts the frames; a width of 0
        // is what marks the missing codec header.
        ASSERT_EQ(crm_index_open(path.c_str(), &idx), 0) << c.name;
        EXPECT_EQ(idx.cmp1.width, 0u) << c.name;
        EXPECT_EQ(idx.mov.width, 0u) << c.name;
        EXPECT_EQ(idx.mov.frame_count, 2u) << c.name;
        crm_index_free(&idx);
        // Such a clip is refused when opened rather than failing every frame.
        FrameSource src;
        LogCapture captured;
        EXPECT_EQ(frame_source_open(&src, path.c_str()), -1) << c.name;
        EXPECT_NE(captured.take().find("crm_reader: cannot decode"), std::string::npos);
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(probe_dimensions(path.c_str(), &w, &h), -1) << c.name;
        // The count comes from the sample tables and needs no codec header, whereas the dimensions
        // do.
        EXPECT_EQ(probe_frame_count(path.c_str()), 2) << c.name;
    }
}

TEST(CrmReader, BrokenFiles) {
    TempDir dir;
    const std::string path = dir.file("c.crm");
    CrmIndex idx;
    // A file that cannot be opened gives -3, while one that opens but holds no usable atoms gives
    // -1.
    EXPECT_EQ(crm_index_open(dir.file("absent.crm").c_str(), &idx), -3);
    write_file(path, std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(crm_index_open(path.c_str(), &idx), -1);

    const auto clip = build_crm_clip(frames(2));
    // The sample-size table claims more entries than it holds.
    auto cut = clip;
    const std::string stsz = "stsz";
    // The position is that of the atom's type. Version and flags follow at 4, the common size at
    // 8, the entry count at 12 and the entries at 16.
    auto at = std::search(cut.begin(), cut.end(), stsz.begin(), stsz.end()) - cut.begin();
    // One entry more than would fit between the type and the end of the file: with 400 bytes left
    // this gives 101, which needs 404.
    const auto past_end =
        static_cast<std::uint32_t>((cut.size() - static_cast<std::size_t>(at)) / 4 + 1);
    be_store_u32(&cut[static_cast<std::size_t>(at) + 12], past_end);
    write_file(path, cut);
    EXPECT_EQ(crm_index_open(path.c_str(), &idx), -3);
    be_store_u32(&cut[static_cast<std::size_t>(at) + 12], 0xFFFFFFF0u);
    write_file(path, cut);
    EXPECT_EQ(crm_index_open(path.c_str(), &idx), -1);
    // No chunk offsets at all.
    auto no_stco = clip;
    const std::string stco = "stco";
    at = std::search(no_stco.begin(), no_stco.end(), stco.begin(), stco.end()) - no_stco.begin();
    // Renaming the atom to the standard padding type hides the table without changing a size or
    // moving a byte.
    std::copy_n("free", 4, no_stco.begin() + at);
    write_file(path, no_stco);
    EXPECT_EQ(crm_index_open(path.c_str(), &idx), -1);
    // The failed open leaves no table behind, so nothing has to be freed.
    EXPECT_EQ(idx.mov.sizes, nullptr);
    FrameSource src;
    LogCapture captured;
    EXPECT_EQ(frame_source_open(&src, path.c_str()), -1);
    EXPECT_NE(captured.take().find(
                  "crm_reader: cannot open " + path +
                  ": a required atom is missing or malformed, or the header is refused\n"),
              std::string::npos);

    // A frame whose bytes lie past the end of the file fails to read; the
    // source stays at that frame.
    write_file(path, clip);
    ASSERT_EQ(crm_index_open(path.c_str(), &idx), 0);
    // Read from the intact clip, because this is both the point where the file is cut and, as the
    // frames lie back to back, the start of frame 1.
    const std::uint64_t end_of_frame0 = idx.mov.offsets[0] + idx.mov.sizes[0];
    crm_index_free(&idx);
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    std::vector<std::uint16_t> out(96 * 80);
    ASSERT_EQ(frame_source_read(&src, out.data()), 0);
    // Frame 1's bytes gone: the read fails and the source passes over it.
    write_file(path, std::vector<std::uint8_t>(
                         clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(end_of_frame0)));
    // Drops what was logged so far, so that the search below sees only the message of this read.
    captured.take();
    EXPECT_EQ(frame_source_read(&src, out.data()), FRAME_SOURCE_BAD_FRAME);
    EXPECT_EQ(src.frame_index, 2u);
    EXPECT_NE(captured.take().find("crm_reader: cannot read frame 1 of " + path +
                                   ": the file cannot be opened or is cut short\n"),
              std::string::npos);
    frame_source_close(&src);

    // Frame 1's first band header damaged: the decode fails, the same way.
    std::vector<std::uint8_t> damaged = clip;
    // This is byte 9 of frame 1. The file keeps its length, so the frame is still read in full and
    // the failure comes from decoding, which has its own message.
    damaged[end_of_frame0 + 9] = 7;
    write_file(path, damaged);
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    ASSERT_EQ(frame_source_read(&src, out.data()), 0);
    captured.take();
    EXPECT_EQ(frame_source_read(&src, out.data()), FRAME_SOURCE_BAD_FRAME);
    EXPECT_NE(captured.take().find("crm_reader: cannot decode frame 1 of " + path +
                                   ": the frame is malformed\n"),
              std::string::npos);
    EXPECT_EQ(src.frame_index, 2u);
    frame_source_close(&src);
}
