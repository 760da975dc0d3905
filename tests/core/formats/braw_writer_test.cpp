/*
 * Drives the BRAW clip writer through open, an optional copy of a source clip's atoms, frame
 * writes and finish, and judges the clip by the bytes that land on disk. Several tests share
 * write_clip, which runs these calls in order; the returned bytes are searched by atom path
 * through a MemorySource or compared with atoms serialized from hand-built tracks. Others keep the
 * writer to themselves to check its fields, its refusals and its log lines. A clip is read back
 * only after finish, since its moov follows the media data and ends the file.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>

#include "core/formats/braw/braw_writer.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/quicktime/mov_index.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t v) {
    return std::vector<std::uint8_t>(n, v);
}

// Writes a clip of the given frame sizes; returns the file's bytes.
std::vector<std::uint8_t> write_clip(const std::string &path, const std::vector<std::size_t> &sizes,
                                     const char *source = nullptr, double fps = 25) {
    // The checks here are EXPECT and not ASSERT because a failed ASSERT returns without a value,
    // which a function returning a vector cannot do. A failed open is therefore recorded and the
    // later calls still run.
    BrawWriter w;
    EXPECT_EQ(braw_writer_open(&w, path.c_str(), 64, 32, fps), 0);
    if (source) {
        EXPECT_EQ(braw_writer_copy_source_atoms(&w, source), 0);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Frame i is filled with the byte i + 1, so frame 0 holds ones and frame 1 twos, unlike
        // the zeros of the file's head.
        const auto f = bytes_of(sizes[i], static_cast<std::uint8_t>(i + 1));
        EXPECT_EQ(braw_writer_write_frame(&w, f.data(), static_cast<std::uint32_t>(f.size())), 0);
    }
    // Finish logs a summary line even when it succeeds. The capture starts just before it, so
    // messages from the open, the copy or the frame writes still reach the test output.
    LogCapture captured;
    EXPECT_EQ(braw_writer_finish(&w), 0);
    captured.take();
    // The first finish ends the writer; a second one must be refused with -1.
    EXPECT_EQ(braw_writer_finish(&w), -1);
    return read_file(path);
}

// A missing path is recorded as a failure, but the caller still gets a default QtAtom and goes on,
// so later failures in the same test may only be its consequences.
QtAtom find_path(const ByteSource &src, std::initializer_list<std::uint32_t> path) {
    QtAtom a;
    EXPECT_TRUE(qt_find_path(src, path, &a));
    return a;
}

// The range runs from the atom's header to its end, so it compares directly with
// Atom::serialize(). The atom must lie inside the file, as the iterators are not checked.
std::vector<std::uint8_t> atom_bytes(const std::vector<std::uint8_t> &file, const QtAtom &a) {
    return {file.begin() + static_cast<std::ptrdiff_t>(a.start),
            file.begin() + static_cast<std::ptrdiff_t>(a.end())};
}

// A video sample entry, field by field: 86 bytes, then the extension atoms.
std::vector<std::uint8_t> video_entry(const char *codec, std::uint16_t width, std::uint16_t height,
                                      const std::vector<std::uint8_t> &extensions = {}) {
    std::vector<std::uint8_t> e;
    // The size counts itself: 16 bytes up to the data reference index, then 70 bytes of video
    // fields. Width and height land at offsets 32 and 34, where the sample description test reads
    // them back.
    put_be32(e, static_cast<std::uint32_t>(86 + extensions.size()));
    put_tag(e, codec);
    e.insert(e.end(), 6, 0);
    put_be16(e, 1);  // data reference index
    put_be32(e, 0);  // version, revision
    put_tag(e, "bmd ");
    put_be32(e, 0);
    put_be32(e, 512);  // spatial quality
    put_be16(e, width);
    put_be16(e, height);
    // Both resolutions are 16.16 fixed point: 0x0048 in the upper half is 72 dots per inch.
    put_be32(e, 0x00480000);
    put_be32(e, 0x00480000);
    put_be32(e, 0);
    put_be16(e, 1);
    // A Pascal string in a fixed field of 32 bytes: the count 5, five letters, and zeros for the
    // rest.
    std::uint8_t name[32] = {5, 'c', 'a', 'm', 'e', 'r'};
    e.insert(e.end(), name, name + 32);
    put_be16(e, 24);
    // 0xFFFF is -1, QuickTime's mark for an entry without a colour table.
    put_be16(e, 0xFFFF);
    e.insert(e.end(), extensions.begin(), extensions.end());
    return e;
}

// A hand-built track holding only what the writer copies.
Atom track(const char *subtype, const char *name, const char *codec,
           const std::vector<std::uint8_t> &entry = {}) {
    // Both handlers have the same form: version and flags, component type, subtype, 12 zero bytes,
    // then the name without a count or a terminator. The media handler carries the caller's
    // subtype and the data handler a fixed "url ".
    std::vector<std::uint8_t> mh = {0, 0, 0, 0};
    put_tag(mh, "mhlr");
    put_tag(mh, subtype);
    mh.insert(mh.end(), 12, 0);
    mh.insert(mh.end(), name, name + std::strlen(name));
    std::vector<std::uint8_t> dh = {0, 0, 0, 0};
    put_tag(dh, "dhlr");
    put_tag(dh, "url ");
    dh.insert(dh.end(), 12, 0);
    dh.insert(dh.end(), name, name + std::strlen(name));
    std::vector<std::uint8_t> stsd = {0, 0, 0, 0, 0, 0, 0, 1};
    // A given entry replaces the default one whole, and codec is then ignored. An empty vector
    // stands for "use the default", so a track without any entry cannot be built this way.
    const std::vector<std::uint8_t> e = entry.empty() ? video_entry(codec, 64, 32) : entry;
    stsd.insert(stsd.end(), e.begin(), e.end());
    // CopiesTheSourcesAtoms reaches into this tree by index: hdlr is child 0 of mdia and minf
    // child 1; inside minf the data handler is child 0 and stbl child 1. Reordering the children
    // breaks those lookups.
    return Atom(
        "trak", {},
        {Atom("mdia", {},
              {Atom("hdlr", mh),
               Atom("minf", {}, {Atom("hdlr", dh), Atom("stbl", {}, {Atom("stsd", stsd)})})})});
}

}  // namespace

TEST(BrawWriter, FrameRates) {
    TempDir dir;
    // The listed whole rates count one tick a frame, and the listed NTSC rates use 1001 ticks.
    // Other rates fall back to 90000 ticks a second with a rounded duration: 90000 / 119.88 =
    // 750.75 gives 751, and 90000 / 12.5 gives 7200 exactly.
    const struct {
        double fps;
        std::uint32_t timescale, duration;
    } cases[] = {{23.976, 24000, 1001}, {24.0, 24, 1},        {25.0, 25, 1},
                 {29.97, 30000, 1001},  {30.0, 30, 1},        {47.952, 48000, 1001},
                 {50.0, 50, 1},         {59.94, 60000, 1001}, {60.0, 60, 1},
                 {120.0, 120, 1},       {119.88, 90000, 751}, {12.5, 90000, 7200}};
    for (const auto &c : cases) {
        BrawWriter w;
        ASSERT_EQ(braw_writer_open(&w, dir.file("r.braw").c_str(), 64, 32, c.fps), 0);
        EXPECT_EQ(w.timescale, c.timescale) << c.fps;
        EXPECT_EQ(w.frame_duration, c.duration) << c.fps;
        LogCapture captured;
        EXPECT_EQ(braw_writer_finish(&w), 0);
        captured.take();
    }
    LogCapture captured;
    // Zero, negative and NaN rates have no duration. At 1e9 frames a second even the 90000
    // timescale leaves 0.00009 ticks a frame, which rounds to 0.
    for (double bad : {0.0, -25.0, std::nan(""), 1e9}) {
        BrawWriter w;
        EXPECT_EQ(braw_writer_open(&w, dir.file("r.braw").c_str(), 64, 32, bad), -1) << bad;
    }
    BrawWriter w;
    EXPECT_EQ(braw_writer_open(&w, dir.file("no/such/dir.braw").c_str(), 64, 32, 25), -1);
    EXPECT_NE(captured.take().find("braw_writer: failed to open "), std::string::npos);
    // After a failed open the writer must refuse frames and finish with -1, so a caller that
    // missed the error does not write through a file that was not opened.
    EXPECT_EQ(braw_writer_write_frame(&w, nullptr, 0), -1);
    EXPECT_EQ(braw_writer_finish(&w), -1);
}

TEST(BrawWriter, LayoutAndIndex) {
    TempDir dir;
    const std::string path = dir.file("out.braw");
    // The sizes probe the 8192-byte grid: 100 bytes are filled up to one block, 9000 to two, 8192
    // needs no fill, and a single byte takes a whole block again.
    const std::vector<std::size_t> sizes = {100, 9000, 8192, 1};
    const std::vector<std::uint8_t> file = write_clip(path, sizes, nullptr, 23.976);
    EXPECT_EQ(be_load_u32(file.data()), 8u);
    EXPECT_EQ(be_load_u32(file.data() + 4), fourcc("wide"));
    EXPECT_EQ(be_load_u32(file.data() + 12), fourcc("mdat"));
    // Frames at 8192, 16384, 32768, 40960; the last one's fill ends at 49152.
    EXPECT_EQ(be_load_u32(file.data() + 8), 49152u - 8);
    MemorySource src(file.data(), file.size());
    const QtAtom moov = find_path(src, {fourcc("moov")});
    // The moov starts exactly where the mdat's size says it ends, 8 + 49144 = 49152, so a reader
    // stepping from atom to atom finds it.
    EXPECT_EQ(moov.start, 49152u);
    EXPECT_EQ(moov.end(), file.size());
    EXPECT_FALSE(moov.overrun);

    MovIndex idx;
    ASSERT_EQ(mov_index_open(path.c_str(), &idx), 0);
    ASSERT_EQ(idx.frame_count, 4u);
    const std::uint64_t offsets[] = {8192, 16384, 32768, 40960};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(idx.offsets[i], offsets[i]);
        EXPECT_EQ(idx.sizes[i], sizes[i]);
    }
    EXPECT_EQ(idx.width, 64u);
    EXPECT_EQ(idx.height, 32u);
    EXPECT_NEAR(idx.fps, 24000.0 / 1001.0, 1e-9);
    mov_index_free(&idx);
    // The offsets must sit in a co64 table even though this small file would fit the 32-bit form.
    QtAtom co64;
    EXPECT_TRUE(qt_find_path(src,
                             {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"),
                              fourcc("stbl"), fourcc("co64")},
                             &co64));

    // Without frames: empty tables and an mdat of the head's zeros.
    const std::vector<std::uint8_t> empty = write_clip(dir.file("empty.braw"), {});
    EXPECT_EQ(be_load_u32(empty.data() + 8), 8184u);
    MemorySource esrc(empty.data(), empty.size());
    const QtAtom stsz = find_path(esrc, {fourcc("moov"), fourcc("trak"), fourcc("mdia"),
                                         fourcc("minf"), fourcc("stbl"), fourcc("stsz")});
    // 20 bytes are the 8-byte header, version and flags, the common sample size and the sample
    // count, with no entries behind them. The count is the field at 16.
    EXPECT_EQ(stsz.size, 20u);
    EXPECT_EQ(be_load_u32(empty.data() + stsz.start + 16), 0u);
    const QtAtom mvhd = find_path(esrc, {fourcc("moov"), fourcc("mvhd")});
    // 108 bytes is the version 0 form with 32-bit times. The duration follows version, creation
    // time, modification time and timescale, hence 8 + 16 = 24.
    EXPECT_EQ(mvhd.size, 108u);
    EXPECT_EQ(be_load_u32(empty.data() + mvhd.start + 24), 0u);  // duration
}

TEST(BrawWriter, MediaDataOf4GiBUsesThe64BitHeader) {
    std::uint8_t h[16];
    // Starting from 99 shows that the call itself sets the position.
    std::uint64_t at = 99;
    EXPECT_EQ(braw_writer_mdat_header(8192, h, &at), 8u);
    EXPECT_EQ(at, 8u);
    EXPECT_EQ(be_load_u32(h), 8184u);
    EXPECT_EQ(be_load_u32(h + 4), fourcc("mdat"));
    // The largest size that 32 bits hold, counted from the mdat's own start at 8.
    EXPECT_EQ(braw_writer_mdat_header(8 + 0xFFFFFFFFull, h, &at), 8u);
    EXPECT_EQ(be_load_u32(h), 0xFFFFFFFFu);
    // One byte more: the 64-bit form in place of the wide atom, counted from 0.
    EXPECT_EQ(braw_writer_mdat_header(9 + 0xFFFFFFFFull, h, &at), 16u);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(be_load_u32(h), 1u);
    EXPECT_EQ(be_load_u32(h + 4), fourcc("mdat"));
    // Counted from 0, the size equals the end position itself. The 16 bytes overwrite the wide
    // atom and the short header, so the frames at 8192 need not move.
    EXPECT_EQ(be_load_u64(h + 8), 9 + 0xFFFFFFFFull);
}

TEST(BrawWriter, CopiesTheSourcesAtoms) {
    TempDir dir;
    // A sound track first, then two video tracks: the first video track's
    // handlers and sample description are copied; meta and udta whole.
    std::vector<std::uint8_t> meta_payload = {0, 0, 0, 0, 'm', 'e', 't', 'a', '!'};
    std::vector<std::uint8_t> udta_payload;
    udta_payload = Atom("\xA9nam", {0, 5, 0, 0, 'c', 'l', 'i', 'p', '1'}).serialize();
    // In the source udta stands between the tracks and meta comes last. The output must end with
    // udta all the same, so its order cannot be the source's.
    Atom moov(
        "moov", {},
        {track("soun", "sound", "lpcm"), track("vide", "first", "brhq"), Atom("udta", udta_payload),
         track("vide", "second", "brxq"), Atom("meta", meta_payload)});
    const std::vector<std::uint8_t> source = moov.serialize();
    const std::string src_path = dir.file("src.braw");
    write_file(src_path, source);

    const std::vector<std::uint8_t> out =
        write_clip(dir.file("out.braw"), {10, 20}, src_path.c_str());
    MemorySource o(out.data(), out.size());
    MemorySource s(source.data(), source.size());
    const QtAtom omoov = find_path(o, {fourcc("moov")});
    QtAtom a;
    ASSERT_TRUE(qt_find_child(o, omoov, fourcc("meta"), &a));
    EXPECT_EQ(atom_bytes(out, a), Atom("meta", meta_payload).serialize());
    // Reuses the same atom variable, and the check for the last position below relies on it
    // holding udta and not meta.
    ASSERT_TRUE(qt_find_child(o, omoov, fourcc("udta"), &a));
    EXPECT_EQ(atom_bytes(out, a), Atom("udta", udta_payload).serialize());
    // udta comes last.
    EXPECT_EQ(a.end(), omoov.end());

    // Rebuilt with the arguments of the first video track, so its atoms serialize to the bytes the
    // source holds. The entry's 64x32 matches the written clip, so the description may be copied
    // unchanged.
    const Atom first = track("vide", "first", "brhq");
    const Atom &mdia = first.children[0];
    const QtAtom ohdlr =
        find_path(o, {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("hdlr")});
    EXPECT_EQ(atom_bytes(out, ohdlr), mdia.children[0].serialize());
    const QtAtom odh = find_path(
        o, {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("hdlr")});
    EXPECT_EQ(atom_bytes(out, odh), mdia.children[1].children[0].serialize());
    const QtAtom stsd = find_path(o, {fourcc("moov"), fourcc("trak"), fourcc("mdia"),
                                      fourcc("minf"), fourcc("stbl"), fourcc("stsd")});
    const std::vector<std::uint8_t> want = mdia.children[1].children[1].children[0].serialize();
    EXPECT_EQ(atom_bytes(out, stsd), want);

    // Without meta and udta the moov ends with the chunk offsets.
    MovieSpec plain;
    plain.samples = {bytes_of(5, 1)};
    write_file(src_path, build_movie(plain));
    const std::vector<std::uint8_t> out2 =
        write_clip(dir.file("out2.braw"), {10}, src_path.c_str());
    MemorySource o2(out2.data(), out2.size());
    const QtAtom co64 = find_path(o2, {fourcc("moov"), fourcc("trak"), fourcc("mdia"),
                                       fourcc("minf"), fourcc("stbl"), fourcc("co64")});
    EXPECT_EQ(co64.end(), out2.size());

    BrawWriter w;
    ASSERT_EQ(braw_writer_open(&w, dir.file("x.braw").c_str(), 64, 32, 25), 0);
    // Neither a missing file nor 64 zero bytes without a moov may spoil the writer: finish still
    // returns 0 afterwards.
    EXPECT_EQ(braw_writer_copy_source_atoms(&w, dir.file("missing.braw").c_str()), -1);
    write_file(src_path, bytes_of(64, 0));
    EXPECT_EQ(braw_writer_copy_source_atoms(&w, src_path.c_str()), -1);
    LogCapture captured;
    EXPECT_EQ(braw_writer_finish(&w), 0);
    captured.take();
}

TEST(BrawWriter, TheSampleDescriptionDescribesTheWrittenFrames) {
    TempDir dir;
    const std::vector<std::uint8_t> ext = Atom("bver", {0, 0, 0, 7}).serialize();
    std::vector<std::uint8_t> zero_size = video_entry("brxq", 64, 32);
    std::fill_n(zero_size.begin(), 4, 0);
    // The big-endian size 0x56 becomes 0x156, so the entry claims 342 bytes where only 86 follow.
    std::vector<std::uint8_t> past_end = video_entry("brxq", 64, 32);
    past_end[2] = 1;  // 86 + 65536 bytes claimed
    std::vector<std::uint8_t> broken_ext = ext;
    // An atom size of 3 is below the 8 bytes of its own header. The intact atom before it must
    // survive and the entry's size shrink to match, from 106 bytes to 86 + 12 = 98.
    broken_ext.insert(broken_ext.end(), {0, 0, 0, 3, 'x', 'x', 'x', 'x'});
    std::vector<std::uint8_t> no_code = video_entry("brxq", 64, 32);
    std::fill_n(no_code.begin() + 4, 4, 0);
    // An empty want means that the source entry is unusable and the writer must describe its
    // frames itself. The entry with absurd dimensions is kept, but with the written 64x32 in place
    // of its own size.
    const struct {
        const char *what;
        std::vector<std::uint8_t> entry;
        std::vector<std::uint8_t> want;
    } cases[] = {
        {"a whole entry", video_entry("brxq", 64, 32, ext), video_entry("brxq", 64, 32, ext)},
        {"zero entry size", zero_size, {}},
        {"size past the description", past_end, {}},
        {"absurd frame size", video_entry("brxq", 60000, 9000, ext),
         video_entry("brxq", 64, 32, ext)},
        {"a broken extension atom", video_entry("brxq", 64, 32, broken_ext),
         video_entry("brxq", 64, 32, ext)},
        {"no codec code", no_code, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src_path = dir.file("src.braw");
        // Each case passes its own entry, so the "brhq" given here is ignored. A "brhq" in the
        // output is therefore the writer's choice.
        write_file(src_path, Atom("moov", {}, {track("vide", "v", "brhq", c.entry)}).serialize());
        const std::vector<std::uint8_t> out =
            write_clip(dir.file("out.braw"), {10, 20}, src_path.c_str());
        MemorySource o(out.data(), out.size());
        const QtAtom stsd = find_path(o, {fourcc("moov"), fourcc("trak"), fourcc("mdia"),
                                          fourcc("minf"), fourcc("stbl"), fourcc("stsd")});
        const std::vector<std::uint8_t> got = atom_bytes(out, stsd);
        // The 16 bytes are the atom header, version and flags, and the entry count. This check
        // must stop the test on a short atom, because the slices below read up to that length.
        ASSERT_GE(got.size(), 16u + 86u);
        EXPECT_EQ(be_load_u32(got.data() + 12), 1u);  // one entry
        const std::vector<std::uint8_t> entry(got.begin() + 16, got.end());
        if (!c.want.empty()) {
            EXPECT_EQ(entry, c.want);
        } else {
            // The writer's own description of its frames.
            EXPECT_EQ(be_load_u32(entry.data()), 86u);
            EXPECT_EQ(std::string(entry.begin() + 4, entry.begin() + 8), "brhq");
            EXPECT_EQ(be_load_u16(entry.data() + 32), 64);
            EXPECT_EQ(be_load_u16(entry.data() + 34), 32);
        }
        // We read our own output back.
        MovIndex index;
        ASSERT_EQ(mov_index_open(dir.file("out.braw").c_str(), &index), 0);
        EXPECT_EQ(index.frame_count, 2u);
        mov_index_free(&index);
    }
}

TEST(BrawWriter, AFullDiskIsAnError) {
    TempDir dir;
    BrawWriter w;
    LogCapture captured;
    // Writes to /dev/full fail with ENOSPC, so the open must already notice a failed write.
    EXPECT_EQ(braw_writer_open(&w, "/dev/full", 64, 32, 25), -1);

    // A file-size limit stops the writes part-way: the frame that does not
    // fit is refused, and the clip is still finished with the frames before it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(braw_writer_open(&w, dir.file("full.braw").c_str(), 64, 32, 25), 0);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    rlimit lim = old;
    lim.rlim_cur = 30000;  // frame 0 and its fill end at 24576
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const auto frame = bytes_of(9000, 3);
    EXPECT_EQ(braw_writer_write_frame(&w, frame.data(), 9000), 0);
    // Frame 1 would run from 24576 to 33576, past the limit of 30000. It must not be counted, or
    // the index would list a frame the file does not hold.
    EXPECT_EQ(braw_writer_write_frame(&w, frame.data(), 9000), -1);
    EXPECT_EQ(w.frame_count, 1u);
    // Finish runs while the limit still holds, so the index has to fit into the 5424 bytes between
    // 24576 and 30000.
    EXPECT_EQ(braw_writer_finish(&w), 0);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    const std::string err = captured.take();
    EXPECT_NE(err.find("braw_writer: short write at frame 1"), std::string::npos) << err;
    MovIndex idx;
    ASSERT_EQ(mov_index_open(dir.file("full.braw").c_str(), &idx), 0);
    EXPECT_EQ(idx.frame_count, 1u);
    EXPECT_EQ(idx.sizes[0], 9000u);
    mov_index_free(&idx);
}

TEST(BrawWriter, FrameLimit) {
    // Empty frames take no room in the file, so the limit is cheap to reach.
    TempDir dir;
    BrawWriter w;
    ASSERT_EQ(braw_writer_open(&w, dir.file("many.braw").c_str(), 64, 32, 25), 0);
    // The frames are empty but still pass a valid pointer, so a null check cannot be what refuses
    // one.
    const std::uint8_t byte = 0;
    for (std::uint32_t i = 0; i < BRAW_WRITER_MAX_FRAMES; ++i)
        ASSERT_EQ(braw_writer_write_frame(&w, &byte, 0), 0) << i;
    LogCapture captured;
    // One frame past the limit is refused without harm to the clip: finish still succeeds and the
    // index lists the full number. The mdat stays at the bare head, 8192 - 8 = 8184 bytes.
    EXPECT_EQ(braw_writer_write_frame(&w, &byte, 0), -1);
    EXPECT_EQ(braw_writer_finish(&w), 0);
    const std::string err = captured.take();
    EXPECT_NE(err.find("braw_writer: exceeded max frames\n"), std::string::npos);
    EXPECT_NE(err.find("braw_writer: wrote 100000 frames, mdat=8184 bytes"), std::string::npos);
    MovIndex idx;
    ASSERT_EQ(mov_index_open(dir.file("many.braw").c_str(), &idx), 0);
    EXPECT_EQ(idx.frame_count, BRAW_WRITER_MAX_FRAMES);
    mov_index_free(&idx);
}
