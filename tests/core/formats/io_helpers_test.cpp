#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "core/formats/io/bit_reader.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

TEST(ByteReader, StickyErrorPastTheEnd) {
    const std::uint8_t b[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    ByteReader r(b, sizeof b);
    EXPECT_EQ(r.be16(), 0x1234);
    EXPECT_EQ(r.le16(), 0x7856);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.be32(), 0u);  // only one byte left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.pos(), 4u);
    EXPECT_EQ(r.u8(), 0x9A);  // a failed read consumes nothing, the flag stays
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.take(1), nullptr);
    ByteReader s(b, sizeof b);
    EXPECT_FALSE(s.skip(6));
    EXPECT_TRUE(ByteReader(b, 5).seek(5));
}

TEST(ByteWriter, EndianFieldsAndPatches) {
    std::vector<std::uint8_t> v;
    ByteWriter w(v);
    w.be32(0x01020304);
    w.le16(0x0506);
    w.tag("moov");
    w.patch_be32(0, 0xAABBCCDD);
    EXPECT_EQ(v, (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 6, 5, 'm', 'o', 'o', 'v'}));
    EXPECT_EQ(be_load_u64(std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 2}.data()),
              0x100000002ull);
}

TEST(BitReader, RoundTripAndOverread) {
    BitWriter w;
    const std::pair<std::uint32_t, int> fields[] = {
        {1, 1}, {0x5, 3}, {0xFFFFFFFF, 32}, {0, 7}, {0x1234, 13}, {0xABCDE, 20}, {3, 2}};
    for (auto [v, n] : fields) w.put(v, n);
    std::vector<std::uint8_t> bytes = w.take();
    EXPECT_EQ(bytes.size(), (1 + 3 + 32 + 7 + 13 + 20 + 2 + 7) / 8u);
    BitReader r(bytes.data(), bytes.size());
    for (auto [v, n] : fields) {
        std::uint32_t mask = n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1);
        EXPECT_EQ(r.get(n), v & mask) << n;
    }
    EXPECT_FALSE(r.overread());
    r.align();
    EXPECT_EQ(r.bits_left(), 0u);
    EXPECT_FALSE(r.overread());
    EXPECT_EQ(r.get(5), 0u);
    EXPECT_TRUE(r.overread());
    // Far past the end it keeps giving zeros.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(r.get(32), 0u);

    BitReader empty(nullptr, 0);
    EXPECT_EQ(empty.peek(8), 0u);
    EXPECT_FALSE(empty.overread());
    empty.skip(1);
    EXPECT_TRUE(empty.overread());
}

namespace {

// Bit i of data, MSB first; zero past the end.
std::uint32_t model_bits(const std::vector<std::uint8_t> &data, std::uint64_t from, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t at = from + static_cast<std::uint64_t>(i);
        const std::uint32_t bit = at / 8 < data.size() ? (data[at / 8] >> (7 - at % 8)) & 1 : 0;
        v = v << 1 | bit;
    }
    return v;
}

// Reads widths in turn from data and checks each step against a bit-by-bit
// model of the policy: Sticky consumes and counts past the end and gives
// zeros; Hold refuses a read longer than what is left, stays put and
// remembers the refusal.
template <BitEnd End>
void check_against_model(const std::vector<std::uint8_t> &data, const std::vector<int> &widths) {
    BasicBitReader<End> r(data.data(), data.size());
    const std::int64_t total = static_cast<std::int64_t>(data.size()) * 8;
    std::int64_t pos = 0;
    bool refused = false;
    for (std::size_t step = 0; step < widths.size(); ++step) {
        const int n = widths[step];
        SCOPED_TRACE("size " + std::to_string(data.size()) + " step " + std::to_string(step));
        if constexpr (End == BitEnd::Hold) {
            const std::uint64_t w = r.window();
            const int held = r.held();
            ASSERT_LE(held, total - pos);  // only real bits are held
            for (int i = 0; i < held; ++i)
                ASSERT_EQ((w >> (63 - i)) & 1,
                          model_bits(data, static_cast<std::uint64_t>(pos + i), 1));
        }
        EXPECT_EQ(r.peek(n), model_bits(data, static_cast<std::uint64_t>(pos), n));
        const bool fits = total - pos >= n;
        const std::uint32_t want =
            End == BitEnd::Hold && !fits ? 0 : model_bits(data, static_cast<std::uint64_t>(pos), n);
        EXPECT_EQ(r.get(n), want);
        if (End == BitEnd::Sticky || fits) pos += n;
        if (End == BitEnd::Hold && !fits && n > 0) refused = true;
        EXPECT_EQ(r.bits_to_end(), total - pos);
        EXPECT_EQ(r.bits_left(),
                  static_cast<std::uint64_t>(std::max<std::int64_t>(total - pos, 0)));
        EXPECT_EQ(r.overread(), pos > total || refused);
    }
}

}  // namespace

// The two end policies the decoders use: Sticky (CineForm, CRM, ZRAW, BRAW,
// lossless JPEG) and Hold (ProRes RAW). Sizes straddle the reader's 8-byte
// fast refill.
TEST(BitReader, EndOfBufferCasesOfEveryPolicy) {
    struct Case {
        std::size_t size;
        std::vector<int> widths;
    };
    const Case cases[] = {
        {0, {1, 32, 8}},                  // nothing at all
        {1, {3, 5, 1, 2}},                // exactly to the end, then past it
        {1, {7, 2, 1}},                   // a read that straddles the end
        {3, {20, 5, 32, 32}},             // a 32-bit read mostly past the end
        {8, {32, 31, 1, 1}},              // the whole fast load, then one more
        {9, {32, 32, 7, 2, 32, 32, 32}},  // fast load then the byte-wise tail
        {17, {13, 32, 32, 32, 32, 32, 1, 32}},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> data(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            data[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37));
        check_against_model<BitEnd::Sticky>(data, c.widths);
        check_against_model<BitEnd::Hold>(data, c.widths);
    }
    static_assert(std::is_same_v<ProresRawBitReader, BasicBitReader<BitEnd::Hold>>);
}

// What may follow the last code of a unit: the rest of its byte, then only
// 0x00 or only 0xFF bytes.
TEST(BitReader, RestIsFillAfterTheLastCode) {
    struct Case {
        std::vector<std::uint8_t> data;
        int read;  // bits taken first
        std::size_t limit;
        bool fill;
    };
    const Case cases[] = {
        {{0xAB, 0xCD}, 16, SIZE_MAX, true},             // nothing left
        {{0xAB, 0xC7}, 12, SIZE_MAX, true},             // only the rest of a byte
        {{0xAB, 0x00, 0x00, 0x00}, 3, SIZE_MAX, true},  // zero bytes
        {{0xAB, 0xFF, 0xFF}, 8, SIZE_MAX, true},        // 0xFF bytes
        {{0xAB, 0xFF, 0x00}, 8, SIZE_MAX, false},       // two kinds of filler
        {{0xAB, 0x00, 0x12}, 8, SIZE_MAX, false},       // a coded byte at the end
        {{0xAB, 0x34}, 5, SIZE_MAX, false},             // a coded byte next
        {{0xAB, 0x00, 0x12, 0x34}, 8, 2, true},         // bytes past the limit
        {{0xAB}, 40, SIZE_MAX, true},                   // read past the end
    };
    for (const Case &c : cases) {
        BitReader r(c.data.data(), c.data.size());
        for (int left = c.read; left > 0; left -= 8) r.get(std::min(left, 8));
        EXPECT_EQ(r.rest_is_fill(c.limit), c.fill) << int{c.data[0]} << " after " << c.read;
    }
    // A decoder that meets bits no table holds marks the stream like an overread.
    const std::uint8_t one = 0x80;
    BitReader r(&one, 1);
    EXPECT_FALSE(r.overread());
    r.fail();
    EXPECT_TRUE(r.overread());
}

TEST(QtAtoms, WalksSizesAndGuardsBounds) {
    Atom big("big ", std::vector<std::uint8_t>(20, 1));
    big.size64 = true;
    Atom parent("prnt", {}, {Atom("aaaa", {1, 2}), big, Atom("zzzz")});
    std::vector<std::uint8_t> bytes = parent.serialize();
    MemorySource src(bytes);
    QtAtom p, a;
    ASSERT_TRUE(qt_find(src, 0, src.size(), fourcc("prnt"), &p));
    ASSERT_TRUE(qt_find_child(src, p, fourcc("big "), &a));
    EXPECT_EQ(a.header_size, 16u);
    EXPECT_EQ(a.payload_size(), 20u);
    ASSERT_TRUE(qt_find_child(src, p, fourcc("zzzz"), &a));
    EXPECT_EQ(a.payload_size(), 0u);
    EXPECT_FALSE(a.overrun);

    // Truncated: the parent overruns the file; children are found up to the cut.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 40);
    MemorySource csrc(cut);
    ASSERT_TRUE(qt_find(csrc, 0, csrc.size(), fourcc("prnt"), &p));
    EXPECT_TRUE(p.overrun);
    EXPECT_EQ(p.end(), 40u);
    EXPECT_TRUE(qt_find_child(csrc, p, fourcc("aaaa"), &a));
    EXPECT_TRUE(qt_find_child(csrc, p, fourcc("big "), &a));
    EXPECT_TRUE(a.overrun);
    EXPECT_FALSE(qt_find_child(csrc, p, fourcc("zzzz"), &a));

    // Size 0 runs to the end of the parent; sizes 2..7 and bad 64-bit sizes stop the walk.
    std::vector<std::uint8_t> z = {0, 0, 0, 0, 'e', 'n', 'd', ' ', 9, 9, 9};
    MemorySource zsrc(z);
    ASSERT_TRUE(qt_find(zsrc, 0, zsrc.size(), fourcc("end "), &a));
    EXPECT_EQ(a.size, 11u);
    std::vector<std::uint8_t> bad = {0, 0, 0, 5, 'b', 'a', 'd', ' ',
                                     0, 0, 0, 8, 'n', 'e', 'x', 't'};
    MemorySource bsrc(bad);
    QtAtomIter it(bsrc, 0, bsrc.size());
    EXPECT_FALSE(it.next(&a));
    EXPECT_TRUE(it.error());
    std::vector<std::uint8_t> bad64 = {0, 0, 0, 1, 'b', 'a', 'd', ' ', 0, 0, 0, 0, 0, 0, 0, 15};
    MemorySource b64(bad64);
    QtAtomIter it64(b64, 0, b64.size());
    EXPECT_FALSE(it64.next(&a));
    EXPECT_TRUE(it64.error());
}

TEST(ChildProcess, CapturesOutputStatusAndTimeOut) {
    ChildResult r = run_child({"/bin/echo", "-n", "hello; rm -rf /"}, 5000);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "hello; rm -rf /");

    r = run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 5000);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.output, "out\n");

    r = run_child({"/bin/sleep", "10"}, 200);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_status, -1);

    r = run_child({"/nonexistent/program"}, 1000);
    EXPECT_FALSE(r.started && r.exit_status == 0);

    // Streaming read of a larger output.
    ChildProcess c;
    ASSERT_TRUE(c.start({"/bin/sh", "-c", "head -c 300000 /dev/zero"}));
    std::vector<char> buf(300000);
    EXPECT_EQ(c.read(buf.data(), buf.size()), buf.size());
    EXPECT_EQ(c.read(buf.data(), 10), 0u);
    EXPECT_EQ(c.wait(), 0);

    EXPECT_EQ(absolute_path("/a/b"), "/a/b");
    EXPECT_EQ(absolute_path("-i.mov").front(), '/');
}

TEST(DirList, NaturalOrderAndCompanionFiles) {
    EXPECT_LT(natural_compare("frame_9.dng", "frame_10.dng"), 0);
    EXPECT_LT(natural_compare("a/f_009", "a/f_10"), 0);
    EXPECT_EQ(natural_compare("f_010", "f_10"), 0);
    EXPECT_LT(natural_compare("B_1", "a_1"), 0);  // bytes, case-sensitive
    EXPECT_LT(natural_compare("f", "f1"), 0);
    EXPECT_GT(natural_compare("f2x", "f2"), 0);
    EXPECT_TRUE(has_suffix_ci("A.DNG", ".dng"));
    EXPECT_TRUE(has_suffix_ci("x", ""));
    EXPECT_FALSE(has_suffix_ci("ng", ".dng"));

    TempDir dir;
    for (const char *n :
         {"frame_10.dng", "frame_9.DNG", "._frame_1.dng", "notes.txt", "frame_1.dng"})
        write_file(dir.file(n), {0});
    mkdir(dir.file("sub.dng").c_str(), 0755);
    std::vector<std::string> paths;
    ASSERT_EQ(list_frame_files(dir.path(), ".dng", &paths), 0);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], dir.file("frame_1.dng"));
    EXPECT_EQ(paths[1], dir.file("frame_9.DNG"));
    EXPECT_EQ(paths[2], dir.file("frame_10.dng"));
    EXPECT_EQ(list_frame_files(dir.file("absent"), ".dng", &paths), -1);

    std::string folder;
    ASSERT_EQ(folder_of_path(dir.file("frame_1.dng"), &folder), 0);
    EXPECT_EQ(folder, dir.path());
    ASSERT_EQ(folder_of_path(dir.path(), &folder), 0);
    EXPECT_EQ(folder, dir.path());
    EXPECT_EQ(folder_of_path(dir.file("absent"), &folder), -1);
    // A bare name is a file of the working folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(folder_of_path("frame_1.dng", &folder), 0);
    EXPECT_EQ(folder, ".");
    ASSERT_EQ(chdir(cwd), 0);
    // Long paths are handled whole, never cut to a fixed buffer.
    std::string deep = dir.path();
    for (int i = 0; i < 12; ++i) {
        deep.append(1, '/').append(100, 'd');
        mkdir(deep.c_str(), 0755);
    }
    write_file(deep + "/f_1.dng", {0});
    ASSERT_EQ(folder_of_path(deep + "/f_1.dng", &folder), 0);
    EXPECT_EQ(folder, deep);
    ASSERT_EQ(list_frame_files(folder, ".dng", &paths), 0);
    EXPECT_EQ(paths.size(), 1u);
}

// A number missing from a numbered sequence keeps its place under the name
// it would have, so the frames after it are not moved one earlier.
TEST(DirList, GapsInANumberedSequenceKeepTheirPlaces) {
    using Names = std::vector<std::string>;
    const struct {
        const char *what;
        Names in, out;
        std::vector<std::uint32_t> gaps;
    } cases[] = {
        {"padded, two missing",
         {"d/A_0001.dng", "d/A_0002.dng", "d/A_0005.dng"},
         {"d/A_0001.dng", "d/A_0002.dng", "d/A_0003.dng", "d/A_0004.dng", "d/A_0005.dng"},
         {2, 3}},
        {"unpadded",
         {"f_9.ari", "f_10.ari", "f_12.ari"},
         {"f_9.ari", "f_10.ari", "f_11.ari", "f_12.ari"},
         {2}},
        {"digits in the folder and the stem",
         {"r2/t1_f001.dng", "r2/t1_f003.dng"},
         {"r2/t1_f001.dng", "r2/t1_f002.dng", "r2/t1_f003.dng"},
         {1}},
        {"no gap", {"f_1", "f_2"}, {"f_1", "f_2"}, {}},
        {"two names, not one sequence", {"a_1.dng", "b_3.dng"}, {"a_1.dng", "b_3.dng"}, {}},
        {"a jump longer than the sequence: two takes",
         {"f_1", "f_2", "f_100"},
         {"f_1", "f_2", "f_100"},
         {}},
        {"one name without a number", {"f_1", "f_3", "last"}, {"f_1", "f_3", "last"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Names paths = c.in;
        std::vector<std::uint32_t> gaps{99};
        fill_sequence_gaps(&paths, &gaps);
        EXPECT_EQ(paths, c.out);
        EXPECT_EQ(gaps, c.gaps);
    }
}

TEST(OutputFile, ReportsFailedWrites) {
    OutputFile f;
    EXPECT_FALSE(f.open("/nonexistent-dir/x.bin"));
    EXPECT_FALSE(f.write("a", 1));
    EXPECT_FALSE(f.close());
    // /dev/full accepts the open and fails every write, as a full disk does.
    OutputFile full;
    if (full.open("/dev/full")) {
        EXPECT_FALSE(full.write(std::vector<std::uint8_t>(100, 1)));
        EXPECT_FALSE(full.ok());
        EXPECT_FALSE(full.close());
    }
    TempDir dir;
    OutputFile g;
    ASSERT_TRUE(g.open(dir.file("x.bin")));
    ASSERT_TRUE(g.write("abcd", 4));
    ASSERT_TRUE(g.write_at(1, "X", 1));
    EXPECT_EQ(g.tell(), 4u);
    ASSERT_TRUE(g.close());
    EXPECT_EQ(read_file(dir.file("x.bin")), (std::vector<std::uint8_t>{'a', 'X', 'c', 'd'}));
}

TEST(ByteWriter, NestedAtoms) {
    std::vector<std::uint8_t> v;
    ByteWriter w(v);
    std::size_t moov = w.begin_atom("moov");
    std::size_t mvhd = w.begin_atom("mvhd");
    w.version_flags(1, 0xF);
    w.end_atom(mvhd);
    w.end_atom(moov);
    MemorySource src(v);
    QtAtom a;
    ASSERT_TRUE(qt_find_path(src, {fourcc("moov"), fourcc("mvhd")}, &a));
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(be_load_u32(v.data()), 20u);
    EXPECT_EQ(be_load_u32(v.data() + 16), 0x0100000Fu);
}
