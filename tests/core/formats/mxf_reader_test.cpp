/*
 * Builds small MXF clips in memory, damages them in chosen ways, writes them to a temporary
 * directory and reads them back, directly and through the frame source. The frames are tiny
 * ARRIRAW images whose samples depend on a seed, so a lost, repeated or swapped frame shows up as
 * wrong pixels. Opening lists the picture elements and settles the clip's size; reading then hands
 * out the frames in order. The tests keep apart a clip that cannot be opened, a single bad frame
 * that is passed over, and the end of the clip, each with its own return code.
 */
#include "core/formats/arri/mxf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/formats/frame_source.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mxf_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

constexpr int kW = 16;
constexpr int kH = 4;

std::vector<std::uint16_t> samples(std::uint32_t seed) {
    return ari_test_samples(kW, kH, 12, seed);
}

// The spec is taken by value and its size overwritten, so callers set just the other fields, such
// as a false data_size.
std::vector<std::uint8_t> frame(std::uint32_t seed, AriSpec spec = {}) {
    spec.width = kW;
    spec.height = kH;
    return ari_file(spec, samples(seed));
}

// Frame i is made from seed i + 1. expect_frames counts on this numbering, so the two must change
// together.
MxfSpec three_frames() {
    MxfSpec s;
    for (std::uint32_t i = 0; i < 3; ++i) s.frames.push_back(frame(i + 1));
    return s;
}

struct Opened {
    std::int32_t rc;
    std::string err;
};

// On success the reader stays open, and the caller has to close it. The log is returned with the
// code so that a failed check can print it.
Opened open_quiet(MxfReader *r, const std::string &path) {
    LogCapture captured;
    const std::int32_t rc = mxf_reader_open(r, path.c_str());
    return {rc, captured.take()};
}

bool has(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Reads count frames in file order and compares each with the samples of its seed. A failed ASSERT
// ends this helper alone, so the caller still gets to close the reader.
void expect_frames(MxfReader *r, int count) {
    ASSERT_EQ(r->frame_count, count);
    std::vector<std::uint16_t> out(kW * kH);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(mxf_reader_read_frame(r, out.data()), 0) << i;
        EXPECT_EQ(out,
                  ari_expected_rggb(samples(static_cast<std::uint32_t>(i + 1)), kW, kH, 12, false))
            << i;
    }
    // One read past the last frame must give the plain -1, not the code for a damaged frame.
    EXPECT_EQ(mxf_reader_read_frame(r, out.data()), -1);
}

}  // namespace

TEST(MxfReader, FrameWrappedClipThroughTheFrameSource) {
    TempDir dir;
    const std::string path = dir.file("clip.mxf");
    write_file(path, build_mxf(three_frames()));

    LogCapture captured;
    // Both probes work from the path alone, before the source is opened, and must agree with what
    // it reports.
    EXPECT_EQ(probe_frame_count(path.c_str()), 3);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(probe_dimensions(path.c_str(), &w, &h), 0);
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
    const std::string err = captured.take();
    EXPECT_TRUE(has(err, "mxf_reader: scanning " + path + " (0.0 MB)...\n")) << err;
    EXPECT_TRUE(has(err, "mxf_reader: 3 frames, 16x4, 12-bit, camera=ALEXA, EI=800, WB=5600K\n"));
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 4u);
    EXPECT_EQ(src.format, INPUT_FORMAT_MXF);
    EXPECT_EQ(src.frame_count, 3u);
    std::vector<std::uint16_t> out(kW * kH);
    for (std::uint32_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(frame_source_read(&src, out.data()), 0);
        // The index counts the frames read so far, so it is 1 after the first read.
        EXPECT_EQ(src.frame_index, i);
        EXPECT_EQ(out, ari_expected_rggb(samples(i), kW, kH, 12, false));
    }
    // The read past the end fails and leaves the index at 3.
    EXPECT_NE(frame_source_read(&src, out.data()), 0);
    EXPECT_EQ(src.frame_index, 3u);
    frame_source_close(&src);
    EXPECT_EQ(src.context, nullptr);
}

// The partition pack's byte counts start after the KLV fill that follows it.
// Counting from the pack itself lands inside the index segment on a key-like
// run whose length reaches past every frame; the walk must not take it.
TEST(MxfReader, WalkVariants) {
    // Each edit changes the layout around the frames but not the frames themselves, so all cases
    // expect the same three. Counts that lead to a useless place must cost nothing but the jump.
    struct Case {
        const char *what;
        void (*edit)(MxfSpec &);
    };
    const Case cases[] = {
        {"fill after the pack, decoy in the index", [](MxfSpec &) {}},
        {"fill, decoy in the metadata", [](MxfSpec &s) { s.index_segment = false; }},
        {"no fill", [](MxfSpec &s) { s.fill_after_partition = false; }},
        {"8-byte lengths", [](MxfSpec &s) { s.element_ber_bytes = 8; }},
        {"no body SID: no jump", [](MxfSpec &s) { s.body_sid = 0; }},
        {"KAG rounding past the frames' start: no jump", [](MxfSpec &s) { s.kag = 4096; }},
        {"junk before the frames (resynchronised)",
         [](MxfSpec &s) { s.junk_before_frames.assign(300, 0x55); }},
        {"a bad BER length before the frames",
         [](MxfSpec &s) {
             // A key with a 0x80 length byte, then a key with a 9-byte length.
             const MxfUl key = mxf_fill_key();
             std::vector<std::uint8_t> j(key.begin(), key.end());
             // In BER 0x80 announces a length that is not given, so there is no way to tell where
             // this element ends.
             j.push_back(0x80);
             j.insert(j.end(), key.begin(), key.end());
             // 0x89 announces nine length bytes, more than a 64-bit number can hold.
             j.push_back(0x89);
             j.insert(j.end(), 9, 0);
             s.junk_before_frames = j;
         }},
        // Counts whose sum or target wraps around 64 bits, or points back:
        // ignored, so the walk cannot loop.
        {"wrapped jump target",
         [](MxfSpec &s) {
             s.override_counts = true;
             // Added to a position of more than 100, this count passes the 64-bit maximum and
             // would lead back to near the file's start.
             s.header_byte_count = UINT64_MAX - 100;
         }},
        {"wrapped count sum",
         [](MxfSpec &s) {
             s.override_counts = true;
             // Each count is 2^63 + 9, so their sum is 2^64 + 18 and wraps to 18, a target that
             // looks harmless.
             s.header_byte_count = UINT64_MAX / 2 + 10;
             s.index_byte_count = UINT64_MAX / 2 + 10;
         }},
        {"jump into a frame's value",
         [](MxfSpec &s) {
             s.override_counts = true;
             s.header_byte_count = 700;
         }},
        {"jump beyond the file",
         [](MxfSpec &s) {
             s.override_counts = true;
             // That is 1 GiB, far past the end of a file of a few frames.
             s.header_byte_count = 1u << 30;
         }},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MxfSpec spec = three_frames();
        c.edit(spec);
        // The same file is written anew for each case, so the reader has to be closed before the
        // next round.
        const std::string path = dir.file("walk.mxf");
        write_file(path, build_mxf(spec));
        MxfReader r;
        const Opened o = open_quiet(&r, path);
        ASSERT_EQ(o.rc, 0) << o.err;
        expect_frames(&r, 3);
        mxf_reader_close(&r);
    }
}

// Junk between frames that holds a frame key with a broken length: the walk
// passes the false key once and finds the next frame (it used to go back to
// the false key for ever).
TEST(MxfReader, AFalseFrameKeyInJunkIsPassedOnce) {
    const MxfUl key = mxf_picture_element_key();
    // The false key takes bytes 40 to 55 of the junk. The length byte after it, at 56, is one that
    // gives no length, so the walk has to go on searching from behind the key.
    std::vector<std::uint8_t> junk(97, 0x55);
    std::copy(key.begin(), key.end(), junk.begin() + 40);
    junk[56] = 0x80;
    const MxfSpec spec = three_frames();
    std::vector<std::uint8_t> bytes = build_mxf(spec);
    const std::vector<std::uint8_t> &first = spec.frames[0];
    // The frame's own bytes are searched for, as the builder does not tell where it put them. The
    // junk goes in right after its last byte, before the next element.
    const auto at = std::search(bytes.begin(), bytes.end(), first.begin(), first.end());
    ASSERT_NE(at, bytes.end());
    bytes.insert(at + static_cast<long>(first.size()), junk.begin(), junk.end());
    TempDir dir;
    const std::string path = dir.file("junk.mxf");
    write_file(path, bytes);
    MxfReader r;
    const Opened o = open_quiet(&r, path);
    ASSERT_EQ(o.rc, 0) << o.err;
    expect_frames(&r, 3);
    mxf_reader_close(&r);
}

// The first frame sets the clip's size; a later frame must describe the same
// size and keep its data inside its element, else that read fails alone.
TEST(MxfReader, LaterFramesAreCheckedAgainstTheClip) {
    // The inserts give this order: seed 1, the 64x4 frame, the shortened one, the one with the
    // false size, then seeds 2 and 3. Elements 1 to 3 are the bad ones.
    MxfSpec spec = three_frames();
    AriSpec wide;
    wide.width = 64;
    wide.height = 4;
    spec.frames.insert(spec.frames.begin() + 1, ari_file(wide, ari_test_samples(64, 4, 12, 1)));
    spec.frames.insert(spec.frames.begin() + 2, frame(5));
    // It stays above 4096 bytes, a size at which elements are not taken for frames at all, so it
    // is still listed. The 4 bytes beyond that are fewer than the 16*4*12/8 = 96 the samples take.
    spec.frames[2].resize(4100);  // the element ends before the data does
    AriSpec lying;
    lying.data_size = 1u << 20;  // more data than the element holds
    spec.frames.insert(spec.frames.begin() + 3, frame(9, lying));
    TempDir dir;
    const std::string path = dir.file("mixed.mxf");
    write_file(path, build_mxf(spec));

    MxfReader r;
    ASSERT_EQ(open_quiet(&r, path).rc, 0);
    ASSERT_EQ(r.frame_count, 6);
    // The 16 extra values behind the clip's 64 are a guard. A 64x4 frame read into this buffer
    // would write 256 values and run over them.
    std::vector<std::uint16_t> out(kW * kH + 16, 0x5A5A);
    LogCapture captured;
    EXPECT_EQ(mxf_reader_read_frame(&r, out.data()), 0);
    for (int bad = 1; bad <= 3; ++bad) {
        EXPECT_EQ(mxf_reader_read_frame(&r, out.data()), FRAME_SOURCE_BAD_FRAME) << bad;
        // A bad frame is stepped over, so the next call tries the one after it instead of failing
        // on the same frame for ever.
        EXPECT_EQ(r.next_frame, bad + 1);
    }
    EXPECT_EQ(out[kW * kH], 0x5A5A);
    // The fifth element is the frame of seed 2, which must read normally after three failures.
    EXPECT_EQ(mxf_reader_read_frame(&r, out.data()), 0);
    // The guard values are cut off, since the vectors only compare equal at the same length.
    out.resize(kW * kH);
    EXPECT_EQ(out, ari_expected_rggb(samples(2), kW, kH, 12, false));
    const std::string err = captured.take();
    EXPECT_TRUE(has(err, "mxf_reader: frame 1 is 64x4, the clip is 16x4")) << err;
    mxf_reader_close(&r);
}

// A clip none of whose frame headers reads says so; one whose first header
// alone is damaged opens (the frame is read as damaged).
TEST(MxfReader, DamagedHeadersAreSaidOrOutvoted) {
    TempDir dir;
    const std::string path = dir.file("headers.mxf");
    MxfSpec spec = three_frames();
    for (auto &f : spec.frames) std::fill_n(f.begin() + 20, 4, 0);  // width 0
    write_file(path, build_mxf(spec));
    MxfReader r;
    Opened o = open_quiet(&r, path);
    // The code -2 stands for a file that opens but holds no usable clip; a path that cannot be
    // opened gives -1.
    EXPECT_EQ(o.rc, -2);
    EXPECT_TRUE(has(o.err, "mxf_reader: cannot read " + path +
                               ": none of its first 3 frames has an ARRI header that can be read"))
        << o.err;
    spec = three_frames();
    // With frame 0 damaged the size has to come from a later header. The damaged frame still
    // counts, so the frame count stays 3.
    std::fill_n(spec.frames[0].begin() + 20, 4, 0);
    write_file(path, build_mxf(spec));
    o = open_quiet(&r, path);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(r.frame_count, 3);
    mxf_reader_close(&r);
}

TEST(MxfReader, ClipsWithoutUncompressedArrirawAreRefused) {
    // These lines must appear in each refusal below, whatever its cause, next to the case's own
    // line.
    const std::string advice =
        "mxf_reader: This MXF likely uses Codex HDE compression (lossless, proprietary).\n"
        "mxf_reader: Use DaVinci Resolve to transcode to ARRIRAW (.ari) or CinemaDNG (.dng) "
        "first.\n";
    struct Case {
        const char *what;
        void (*edit)(MxfSpec &);
        const char *extra;  // a further line expected
    };
    const Case cases[] = {
        {"elements of 4096 bytes",
         [](MxfSpec &s) {
             // No byte is left past the first 4096, so there is no image data to read.
             for (auto &f : s.frames) f.resize(4096);
         },
         "refused 3 picture elements"},
        {"no ARRI header",
         [](MxfSpec &s) {
             // One wrong byte at the very start is enough for the element not to pass as an ARRI
             // frame.
             for (auto &f : s.frames) f[0] = 'X';
         },
         "refused 3 picture elements"},
        {"a compressed essence container",
         [](MxfSpec &s) { s.essence_containers = {mxf_essence_container(0x0C)}; },
         "refused 3 picture elements"},
        {"less data than the samples need",
         [](MxfSpec &s) {
             AriSpec coded;
             // 16x4 samples of 12 bits need 96 bytes, so 40 cannot be plain samples. The elements
             // are listed, and the refusal comes from checking the first frame.
             coded.data_size = 40;
             for (auto &f : s.frames) f = frame(1, coded);
         },
         "the first frame's image data does not hold 16x4 12-bit samples"},
        {"no frames at all", [](MxfSpec &s) { s.frames.clear(); }, ""},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MxfSpec spec = three_frames();
        c.edit(spec);
        const std::string path = dir.file("refused.mxf");
        write_file(path, build_mxf(spec));
        MxfReader r;
        const Opened o = open_quiet(&r, path);
        EXPECT_EQ(o.rc, -2);
        EXPECT_TRUE(has(o.err, "mxf_reader: no uncompressed ARRIRAW frames in " + path + "\n"))
            << o.err;
        EXPECT_TRUE(has(o.err, advice)) << o.err;
        // The case without frames has an empty text here, which is found in any log, so it asks
        // for no further line.
        EXPECT_TRUE(has(o.err, c.extra)) << o.err;
        // A refused open must let go of the file itself, as this loop does not close the reader.
        EXPECT_FALSE(r.file.is_open());
        LogCapture captured;
        EXPECT_EQ(probe_frame_count(path.c_str()), -1);
        captured.take();
    }
    // An uncompressed picture container is read.
    MxfSpec spec = three_frames();
    // Two containers are listed at once, and neither may lead to a refusal the way 0x0C does
    // above.
    spec.essence_containers = {mxf_essence_container(0x05), mxf_essence_container(0x06)};
    const std::string path = dir.file("listed.mxf");
    write_file(path, build_mxf(spec));
    MxfReader r;
    ASSERT_EQ(open_quiet(&r, path).rc, 0);
    EXPECT_EQ(r.frame_count, 3);
    mxf_reader_close(&r);
}

TEST(MxfReader, TruncatedFiles) {
    TempDir dir;
    const std::vector<std::uint8_t> whole = build_mxf(three_frames());
    const std::string path = dir.file("cut.mxf");
    // A frame cut short is listed but not read; every cut opens or fails
    // cleanly.
    const std::size_t frame_bytes = three_frames().frames[0].size();
    // The cuts begin with an empty file and move on by 97 bytes, so they fall into the metadata,
    // the keys and the frames alike.
    for (std::size_t cut = 0; cut < whole.size(); cut += 97) {
        write_file(
            path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
        MxfReader r;
        const Opened o = open_quiet(&r, path);
        if (o.rc == 0) {
            EXPECT_LE(r.frame_count, 3);
            std::vector<std::uint16_t> out(kW * kH);
            std::size_t read = 0;
            LogCapture captured;
            for (int i = 0; i < r.frame_count; ++i)
                read += mxf_reader_read_frame(&r, out.data()) == 0 ? 1 : 0;
            captured.take();
            // A frame that reads well must lie wholly in the file: two of them need a cut of at
            // least 2*frame_bytes. This catches frames made up from missing data.
            EXPECT_LE(read * frame_bytes, cut);
            EXPECT_EQ(mxf_reader_read_frame(&r, out.data()), -1);
        }
        // This also runs after a failed open, so closing such a reader has to be allowed.
        mxf_reader_close(&r);
    }
    // Cut inside the third frame: two frames, and the cut is said.
    {
        std::vector<std::uint8_t> bytes = whole;
        const MxfSpec spec = three_frames();
        const std::vector<std::uint8_t> last = spec.frames[2];
        // The three frames differ by their seeds, so the search finds the third one and not an
        // earlier one.
        const auto at = std::search(bytes.begin(), bytes.end(), last.begin(), last.end());
        ASSERT_NE(at, bytes.end());
        // Keeps the first 100 bytes of the third frame, the number the message below must name.
        bytes.resize(static_cast<std::size_t>(at - bytes.begin()) + 100);
        write_file(path, bytes);
        MxfReader r;
        const Opened o = open_quiet(&r, path);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(r.frame_count, 3);
        std::vector<std::uint16_t> out(kW * kH);
        LogCapture captured;
        // The cut frame is in the count, so reading it gives the bad frame code and not the -1 of
        // the clip's end.
        for (std::int32_t expected : {0, 0, static_cast<int>(FRAME_SOURCE_BAD_FRAME)})
            EXPECT_EQ(mxf_reader_read_frame(&r, out.data()), expected);
        captured.take();
        // The message counts frames from 1, unlike the one about a frame of another size, which
        // counts from 0.
        EXPECT_TRUE(has(o.err, "cut.mxf ends inside frame 3 (100 of its " +
                                   std::to_string(last.size()) +
                                   " bytes are in the file); the 2 frames before it are read"))
            << o.err;
        mxf_reader_close(&r);
    }
    MxfReader r;
    const Opened o = open_quiet(&r, dir.file("absent.mxf"));
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(has(o.err, "mxf_reader: cannot open ")) << o.err;
}

// The source's rate comes from the header metadata: a picture descriptor's
// sample rate first, a timeline track's edit rate next, else none (0, and
// the driver's default applies).
TEST(MxfReader, FrameRateFromTheHeaderMetadata) {
    // Rates are numerator and denominator, and 0/0 stands for no rate. A negative or absurd rate
    // counts as none too, so fps becomes 0 instead of a number nobody could play.
    struct Case {
        const char *what;
        std::int32_t sample[2];
        std::int32_t track[2];
        float fps;
    } cases[] = {
        {"none", {0, 0}, {0, 0}, 0.0f},
        {"descriptor 24000/1001", {24000, 1001}, {0, 0}, 24000.0f / 1001.0f},
        {"descriptor wins over track", {25, 1}, {50, 1}, 25.0f},
        {"track only", {0, 0}, {30000, 1001}, 30000.0f / 1001.0f},
        {"negative rate", {-24, 1}, {0, 0}, 0.0f},
        {"absurd rate", {1000000, 1}, {0, 0}, 0.0f},
    };
    TempDir dir;
    const std::string path = dir.file("rate.mxf");
    for (const Case &c : cases) {
        MxfSpec spec = three_frames();
        // Both rates are set in each round, so a case can show which of them wins: 25 from the
        // descriptor against 50 from the track.
        std::copy(std::begin(c.sample), std::end(c.sample), spec.sample_rate);
        std::copy(std::begin(c.track), std::end(c.track), spec.track_edit_rate);
        write_file(path, build_mxf(spec));
        LogCapture captured;
        FrameSource src;
        const std::int32_t rc = frame_source_open(&src, path.c_str());
        captured.take();
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_FLOAT_EQ(src.fps, c.fps) << c.what;
        // A rate that cannot be used must not keep the clip from opening with all its frames.
        EXPECT_EQ(src.frame_count, 3u) << c.what;
        frame_source_close(&src);
    }
}
