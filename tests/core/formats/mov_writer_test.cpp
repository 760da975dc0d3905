/*
 * Writes small movies with the movie writer and checks them byte by byte, through the QuickTime
 * atom lookups and through the movie reader. A writer is opened, may take over another movie's
 * metadata, gets its frames one by one and is closed, which adds the index after the frame data.
 * Most layout checks go through write_movie, which does these steps and returns the finished
 * file's bytes. The failure tests look at return codes, log texts and the file left behind, since
 * a movie cut short by a full disk must still open with the frames that fit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/prores_raw/mov_reader.h"
#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/quicktime/mov_index.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

namespace {

// The path runs from the outermost atom inwards. A missing atom is recorded as a failure without
// ending the test, since a helper that returns a value cannot use ASSERT.
QtAtom find(const MemorySource &src, std::initializer_list<std::uint32_t> path) {
    QtAtom a{};
    EXPECT_TRUE(qt_find_path(src, path, &a));
    return a;
}

// Reads a big-endian number, as QuickTime stores them. The four bytes from at on must lie inside
// b, as nothing here checks it.
std::uint32_t u32_at(const std::vector<std::uint8_t> &b, std::uint64_t at) {
    return be_load_u32(&b[static_cast<std::size_t>(at)]);
}

// Writes frames of the given sizes (filled with their number) and returns the file.
std::vector<std::uint8_t> write_movie(const std::string &path,
                                      const std::vector<std::uint32_t> &sizes, double fps = 0.0,
                                      const std::string &source = "") {
    MovWriter w;
    EXPECT_EQ(mov_writer_open(&w, path.c_str(), 64, 32, fps), 0);
    // The metadata is taken over before the first frame is written. An empty source leaves this
    // step out.
    if (!source.empty()) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(mov_writer_copy_metadata(&w, source.c_str()), 0);
        ::testing::internal::GetCapturedStdout();
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Frame i is filled with i + 1, so the first byte at a frame's offset tells which frame
        // lies there.
        std::vector<std::uint8_t> frame(sizes[i], static_cast<std::uint8_t>(i + 1));
        EXPECT_EQ(mov_writer_write_frame(&w, frame.data(), sizes[i]), 0);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mov_writer_close(&w), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("mov_writer: wrote"));
    return read_file(path);
}

}  // namespace

TEST(MovWriter, OneFrameMovieLayout) {
    TempDir dir;
    const auto b = write_movie(dir.file("one.mov"), {1000});
    const MemorySource src(b.data(), b.size());
    // ftyp, then the mdat in its 64-bit form, the frame at offset 40.
    EXPECT_EQ(u32_at(b, 0), 24u);
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 12), "ftypqt  ");
    EXPECT_EQ(u32_at(b, 12), 0x20110700u);
    EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 24), "qt  pana");
    // A 32-bit size of 1 means that the real size follows the type as 64 bits. Here it is 16
    // header bytes + 1000 of frame = 1016, and the frame starts at 24 + 16 = 40.
    EXPECT_EQ(u32_at(b, 24), 1u);
    EXPECT_EQ(be_load_u64(&b[32]), 1016u);
    EXPECT_EQ(b[40], 1);
    const QtAtom moov = find(src, {fourcc("moov")});
    // The sizes below add up to this one: moov is 8 + 108 (mvhd) + 542 (trak), and trak is 8 + 92
    // + 36 + 406, where the 406 of mdia are 8 + 32 + 33 + 333. A change to one atom therefore
    // moves the size of each atom around it.
    EXPECT_EQ(moov.size, 658u);
    EXPECT_EQ(moov.end(), b.size());
    const std::uint32_t moov_t = fourcc("moov"), trak = fourcc("trak"), mdia = fourcc("mdia");
    EXPECT_EQ(find(src, {moov_t, fourcc("mvhd")}).size, 108u);
    EXPECT_EQ(find(src, {moov_t, trak}).size, 542u);
    EXPECT_EQ(find(src, {moov_t, trak, fourcc("tkhd")}).size, 92u);
    EXPECT_EQ(find(src, {moov_t, trak, fourcc("edts")}).size, 36u);
    EXPECT_EQ(find(src, {moov_t, trak, mdia, fourcc("mdhd")}).size, 32u);
    EXPECT_EQ(find(src, {moov_t, trak, mdia, fourcc("hdlr")}).size, 33u);
    EXPECT_EQ(find(src, {moov_t, trak, mdia, fourcc("minf")}).size, 333u);
    EXPECT_EQ(find(src, {moov_t, trak, mdia, fourcc("minf"), fourcc("dinf")}).size, 36u);
    const QtAtom mvhd = find(src, {fourcc("moov"), fourcc("mvhd")});
    // In mvhd the time scale follows 4 bytes of version and flags and two 4-byte dates, hence
    // offset 12. The duration after it is one frame, 3003 of 90000 units.
    EXPECT_EQ(u32_at(b, mvhd.payload() + 12), 90000u);  // 29.97 when no rate is given
    EXPECT_EQ(u32_at(b, mvhd.payload() + 16), 3003u);
    const QtAtom stbl =
        find(src, {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl")});
    // One frame needs 24 bytes each in stts, stsz and co64. With the header of 8 and the 128 of
    // stsd that leaves 28, the size of an stsc with one entry.
    EXPECT_EQ(stbl.size, 236u);
    QtAtom stsd, stsz, co64, stts;
    ASSERT_TRUE(qt_find_child(src, stbl, fourcc("stsd"), &stsd));
    EXPECT_EQ(stsd.size, 128u);
    // The sample entry starts after 4 bytes of version and flags and a 4-byte count, so it is 128
    // - 8 - 8 = 112 bytes long. The offsets added to payload() + 8 below count from its start.
    EXPECT_EQ(u32_at(b, stsd.payload() + 8), 112u);
    EXPECT_EQ(u32_at(b, stsd.payload() + 12), fourcc("aprh"));
    EXPECT_EQ(be_load_u16(&b[stsd.payload() + 8 + 32]), 64);
    EXPECT_EQ(be_load_u16(&b[stsd.payload() + 8 + 34]), 32);
    // The codec name is a counted string: its length byte sits at 50 and the 19 characters run
    // from 51 up to 70.
    EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(stsd.payload() + 8 + 51),
                          b.begin() + static_cast<std::ptrdiff_t>(stsd.payload() + 8 + 70)),
              "Apple ProRes RAW HQ");
    ASSERT_TRUE(qt_find_child(src, stbl, fourcc("stts"), &stts));
    // One stts entry says that 1 frame lasts 3003 units; the entry count stands before it at
    // offset 4.
    EXPECT_EQ(u32_at(b, stts.payload() + 8), 1u);
    EXPECT_EQ(u32_at(b, stts.payload() + 12), 3003u);
    ASSERT_TRUE(qt_find_child(src, stbl, fourcc("stsz"), &stsz));
    // After the flags and a common size at offset 4 come the frame count at 8 and then one size
    // per frame.
    EXPECT_EQ(u32_at(b, stsz.payload() + 8), 1u);
    EXPECT_EQ(u32_at(b, stsz.payload() + 12), 1000u);
    ASSERT_TRUE(qt_find_child(src, stbl, fourcc("co64"), &co64));
    EXPECT_EQ(u32_at(b, co64.payload() + 4), 1u);
    // Chunk offsets count from the start of the file, not of the mdat, so this is the 40 found
    // above.
    EXPECT_EQ(be_load_u64(&b[co64.payload() + 8]), 40u);
}

TEST(MovWriter, TimeBaseFollowsTheSourceRate) {
    // Rates near n*1000/1001 must give 1001 units per frame, whether written as 23.976 or as
    // 24000/1001. Others keep 1000 units with the rate times 1000 as the scale, so 12.5 gives
    // 12500. Zero and negative rates get the default 90000/3003, which is 29.97.
    struct Case {
        double fps;
        std::uint32_t timescale, duration;
    } cases[] = {
        {24000.0 / 1001, 24000, 1001},
        {23.976, 24000, 1001},
        {24, 24000, 1000},
        {25, 25000, 1000},
        {29.97, 30000, 1001},
        {30000.0 / 1001, 30000, 1001},
        {30, 30000, 1000},
        {50, 50000, 1000},
        {59.94, 60000, 1001},
        {60, 60000, 1000},
        {12.5, 12500, 1000},
        {0, 90000, 3003},
        {-5, 90000, 3003},
    };
    for (const Case &c : cases) {
        std::uint32_t ts = 0, d = 0;
        mov_writer_time_base(c.fps, &ts, &d);
        EXPECT_EQ(ts, c.timescale) << c.fps;
        EXPECT_EQ(d, c.duration) << c.fps;
    }
    // float-stored rates, as a frame source reports them
    std::uint32_t ts = 0, d = 0;
    // A float keeps only about seven digits, so this value differs slightly from the double above
    // and must still be taken for 60000/1001.
    mov_writer_time_base(static_cast<float>(60000.0 / 1001), &ts, &d);
    EXPECT_EQ(ts, 60000u);
    EXPECT_EQ(d, 1001u);
}

// Encoded frames written and read back through the movie reader.
TEST(MovWriter, EncodedFramesReadBackWithTheirRate) {
    TempDir dir;
    SceneParams p;
    p.width = 256;
    p.height = 40;
    p.frames = 3;
    const SceneClip clip = make_scene(p);
    const std::string path = dir.file("out.mov");
    MovWriter w;
    ASSERT_EQ(mov_writer_open(&w, path.c_str(), 256, 40, 25.0), 0);
    std::vector<std::uint8_t> buf(prores_raw_max_frame_size(256, 40));
    std::vector<std::vector<std::uint16_t>> expected;
    for (const auto &f : clip.noisy) {
        const std::int64_t n = prores_raw_encode_frame(f.data(), 256, 40, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        std::vector<std::uint16_t> d(256 * 40);
        // The encoding is lossy, so the reference is the encoded frame decoded straight from the
        // buffer, not the scene. What differs later can then only come from writing or reading the
        // movie.
        ASSERT_EQ(prores_raw_decode_frame(buf.data(), static_cast<int>(n), d.data(), 256, 40), 0);
        expected.push_back(d);
        ASSERT_EQ(mov_writer_write_frame(&w, buf.data(), static_cast<std::uint32_t>(n)), 0);
    }
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(mov_writer_close(&w), 0);
    ::testing::internal::GetCapturedStdout();
    // The first close ends the writer's use of the file, so another one has to report an error
    // rather than write the index again.
    EXPECT_EQ(mov_writer_close(&w), -1);  // a second close

    FrameSource src;
    LogCapture captured;
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    // This log text shows that the project's own reader took the file.
    EXPECT_THAT(captured.take(), HasSubstr("native open"));
    EXPECT_EQ(src.frame_count, 3u);
    EXPECT_EQ(src.fps, 25.0f);
    std::vector<std::uint16_t> out(256 * 40);
    for (const auto &e : expected) {
        ASSERT_EQ(frame_source_read(&src, out.data()), 0);
        EXPECT_EQ(out, e);
    }
    frame_source_close(&src);
}

TEST(MovWriter, CopiesTheSourceMetadataAtoms) {
    TempDir dir;
    const Atom meta("meta", {0, 0, 0, 0}, {Atom("hdlr", std::vector<std::uint8_t>(25, 0))});
    const Atom udta("udta", {}, {Atom("\xA9mak", {0, 5, 0, 0, 'C', 'a', 'n', 'o', 'n'})});
    // The sizes are those expected in the copy. In the second case the meta atom sits inside udta,
    // so moov has no meta of its own (0) and udta is the meta plus its header of 8.
    struct Case {
        const char *name;
        std::vector<Atom> extra;
        std::size_t meta_size, udta_size;
    } cases[] = {
        {"meta and udta", {udta, meta}, meta.serialize().size(), udta.serialize().size()},
        {"meta only inside udta", {Atom("udta", {}, {meta})}, 0, meta.serialize().size() + 8},
    };
    for (const Case &c : cases) {
        MovieSpec spec;
        spec.samples = {std::vector<std::uint8_t>(10, 1)};
        spec.extra_moov = c.extra;
        spec.mdat_size64 = true;
        const std::string source = dir.file("source.mov");
        write_file(source, build_movie(spec));
        const auto b = write_movie(dir.file("copy.mov"), {100, 200}, 0.0, source);
        const MemorySource src(b.data(), b.size());
        const QtAtom moov = find(src, {fourcc("moov")});
        // A movie without metadata has 646 bytes of moov plus 12 per frame, 4 for its size in stsz
        // and 8 for its offset in co64. One frame gives the 658 of the layout test, two give 670.
        EXPECT_EQ(moov.size, 646u + 12 * 2 + c.meta_size + c.udta_size) << c.name;
        QtAtom a;
        EXPECT_EQ(qt_find_child(src, moov, fourcc("meta"), &a), c.meta_size > 0) << c.name;
        if (c.meta_size) {
            EXPECT_EQ(a.size, c.meta_size);
        }
        ASSERT_TRUE(qt_find_child(src, moov, fourcc("udta"), &a)) << c.name;
        EXPECT_EQ(a.size, c.udta_size);
    }
    MovWriter w;
    ASSERT_EQ(mov_writer_open(&w, dir.file("x.mov").c_str(), 64, 32), 0);
    write_file(dir.file("nomoov.mov"), std::vector<std::uint8_t>(100, 0));
    LogCapture captured;
    // Neither failed copy may spoil the open writer: it still closes with 0 below.
    EXPECT_EQ(mov_writer_copy_metadata(&w, dir.file("nomoov.mov").c_str()), -1);
    EXPECT_EQ(mov_writer_copy_metadata(&w, dir.file("absent.mov").c_str()), -1);
    const std::string err = captured.take();
    EXPECT_THAT(err, HasSubstr("mov_writer_copy_metadata: no moov atom found"));
    EXPECT_THAT(err, HasSubstr("mov_writer_copy_metadata: cannot open"));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mov_writer_close(&w), 0);
    ::testing::internal::GetCapturedStdout();
}

TEST(MovWriter, EmptyMovieAndFrameLimit) {
    TempDir dir;
    const auto empty = write_movie(dir.file("empty.mov"), {});
    // With no frames the mdat is its 16-byte header alone.
    EXPECT_EQ(be_load_u64(&empty[32]), 16u);
    MovWriter w;
    ASSERT_EQ(mov_writer_open(&w, dir.file("many.mov").c_str(), 64, 32), 0);
    const std::uint8_t byte = 7;
    // One-byte frames bring the count to its limit with little data, as the limit is on the number
    // of frames and not on their size.
    for (std::uint32_t i = 0; i < kMovWriterMaxFrames; ++i)
        ASSERT_EQ(mov_writer_write_frame(&w, &byte, 1), 0);
    LogCapture captured;
    EXPECT_EQ(mov_writer_write_frame(&w, &byte, 1), -1);
    EXPECT_THAT(captured.take(), HasSubstr("mov_writer: exceeded max frames (100000)"));
    // The refused frame is not counted, and the movie can still be closed with those before it.
    EXPECT_EQ(w.frame_count, kMovWriterMaxFrames);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mov_writer_close(&w), 0);
    ::testing::internal::GetCapturedStdout();
}

TEST(MovWriter, RefusesSizesAndUnwritablePaths) {
    TempDir dir;
    MovWriter w;
    LogCapture captured;
    // 1000 is 62*16 + 8, so it is refused before the path matters.
    EXPECT_EQ(mov_writer_open(&w, dir.file("a.mov").c_str(), 1000, 32), -1);
    EXPECT_EQ(mov_writer_open(&w, dir.file("a.mov").c_str(), 64, 31), -1);
    EXPECT_EQ(mov_writer_open(&w, dir.file("no/such/dir.mov").c_str(), 64, 32), -1);
    // On Linux /dev/full opens normally and fails on writing, so the message is a failed write and
    // not a failed open. The open can only notice this if the movie's first bytes reach the device
    // before it returns.
    EXPECT_EQ(mov_writer_open(&w, "/dev/full", 64, 32), -1);  // a full disk from the start
    const std::string err = captured.take();
    EXPECT_THAT(err, HasSubstr("frame width 1000 is not a multiple of 16"));
    EXPECT_THAT(err, HasSubstr("frame height 31"));
    EXPECT_THAT(err, HasSubstr("mov_writer: failed to open"));
    EXPECT_THAT(err, HasSubstr("mov_writer: failed to write /dev/full"));
    // A failed open leaves no file in the writer. The next two calls rely on that to return -1.
    EXPECT_EQ(w.file, nullptr);
    EXPECT_EQ(mov_writer_write_frame(&w, reinterpret_cast<const std::uint8_t *>("x"), 1), -1);
    EXPECT_EQ(mov_writer_close(&w), -1);
}

// A disk that fills up during the run: the frame write and the close both
// report the failure.
TEST(MovWriter, FullDiskIsAnError) {
    TempDir dir;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the file size limit raises SIGXFSZ, which ends the process by default. Ignored, the
    // write fails with EFBIG instead and the writer gets to see the error.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so the process may raise it again at the end.
    struct rlimit small = old;
    // Two frames of 1200 end at 40 + 2400 = 2440, so a third one would reach 3640 and only 860 of
    // its bytes fit. The index of two frames takes 670 bytes and ends at 3110, but only if it
    // starts at 2440, over the piece of the third frame.
    small.rlim_cur = 3300;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    // The frame that does not fit is refused; the movie is still finished
    // with the frames before it.
    MovWriter w;
    ASSERT_EQ(mov_writer_open(&w, dir.file("full.mov").c_str(), 64, 32), 0);
    std::vector<std::uint8_t> frame(1200, 5);
    EXPECT_EQ(mov_writer_write_frame(&w, frame.data(), 1200), 0);
    EXPECT_EQ(mov_writer_write_frame(&w, frame.data(), 1200), 0);
    LogCapture captured;
    EXPECT_EQ(mov_writer_write_frame(&w, frame.data(), 1200), -1);
    EXPECT_EQ(w.frame_count, 2u);
    EXPECT_EQ(mov_writer_close(&w), 0);
    const std::string err = captured.take();
    EXPECT_THAT(err, HasSubstr("mov_writer: short write at frame 2"));
    // The part of the frame that fitted, and the system's reason.
    EXPECT_THAT(err, ContainsRegex("wrote [1-9][0-9]* of 1200 bytes, errno=27"));
    MovIndex idx;
    ASSERT_EQ(mov_index_open(dir.file("full.mov").c_str(), &idx), 0);
    EXPECT_EQ(idx.frame_count, 2u);
    mov_index_free(&idx);

    // Frames that fit but a movie index that does not: frames are given up
    // from the end until it fits, and the shorter movie is said to be so.
    ASSERT_EQ(mov_writer_open(&w, dir.file("full2.mov").c_str(), 64, 32), 0);
    // Two frames end at 3040, and 670 bytes of index would reach 3710, over the limit. With one
    // frame it is 1540 + 658 = 2198, which fits, so one frame is kept.
    std::vector<std::uint8_t> part(1500, 5);
    EXPECT_EQ(mov_writer_write_frame(&w, part.data(), 1500), 0);
    EXPECT_EQ(mov_writer_write_frame(&w, part.data(), 1500), 0);
    captured.take();
    // This code differs from both 0 and -1: the file can be used but does not hold all frames that
    // were accepted.
    EXPECT_EQ(mov_writer_close(&w), PRORES_RAW_ERR_SHORTER);
    EXPECT_THAT(captured.take(), HasSubstr("mov_writer: the movie keeps 1 of its 2 frames"));
    ASSERT_EQ(mov_index_open(dir.file("full2.mov").c_str(), &idx), 0);
    EXPECT_EQ(idx.frame_count, 1u);
    mov_index_free(&idx);
    // Not even one frame leaves room for it.
    ASSERT_EQ(mov_writer_open(&w, dir.file("full3.mov").c_str(), 64, 32), 0);
    // One frame ends at 3140 and its index would reach 3798, so the close fails rather than leave
    // a movie without frames.
    std::vector<std::uint8_t> big(3100, 5);
    EXPECT_EQ(mov_writer_write_frame(&w, big.data(), 3100), 0);
    captured.take();
    EXPECT_EQ(mov_writer_close(&w), -1);
    EXPECT_THAT(captured.take(), HasSubstr("failed to finish"));

    // The limit and the signal handling belong to the whole process, so later tests would run
    // under them if they were not put back.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
}
