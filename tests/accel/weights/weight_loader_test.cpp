// The three weight-file readers: accepted layouts, and every way a file is
// refused (short, wrong magic, bad version, cut-off runs, count mismatches).
#include <gtest/gtest.h>

#include "accel/weights/weight_loader.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/weight_files.h"

using MPSWeightLoader::Bytes;
using testkit::put_f32le;
using testkit::put_u32le;

namespace {

// Copies exactly four characters of magic, without the terminator, then appends the words as
// little-endian 32-bit values. The word count is up to the caller, which is how the cut-off
// headers are made.
Bytes header(const char *magic, std::initializer_list<std::uint32_t> words) {
    Bytes b(magic, magic + 4);
    for (auto w : words) put_u32le(&b, w);
    return b;
}

// An RSTL file with one tensor record appended to the header.
Bytes rstl_with(std::uint32_t type, std::vector<std::uint32_t> dims, std::uint32_t count,
                std::size_t floats) {
    // The header words are version 1, then 5, 4, 3 and 7, a tensor count of 1 and a closing 0. The
    // accepted cases read the 5 back as inChannels and the 7 as numBlocks.
    Bytes b = header("RSTL", {1, 5, 4, 3, 7, 1, 0});
    put_u32le(&b, type);
    put_u32le(&b, static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) put_u32le(&b, d);
    // The declared count and the floats really written are separate arguments, so a test can make
    // them disagree: count 3 with 2 floats gives a run that ends too early.
    put_u32le(&b, count);
    for (std::size_t i = 0; i < floats; ++i) put_f32le(&b, 0.5f);
    return b;
}

}  // namespace

TEST(WeightLoader, CursorReadsStayInsideTheFile) {
    // Nine bytes: the integer 1, the float 1.0 (0x3f800000, low byte first) and one spare byte too
    // short for another read.
    const Bytes b = {1, 0, 0, 0, 0, 0, 0x80, 0x3f, 9};
    std::size_t c = 0;
    std::uint32_t v = 0;
    ASSERT_TRUE(MPSWeightLoader::readUInt32(&c, b, &v));
    EXPECT_EQ(v, 1u);
    std::vector<float> f;
    // Two floats need 8 bytes but only 5 are left after offset 4. A refused read must leave the
    // cursor where it was, or the next read would start in the wrong place.
    EXPECT_FALSE(MPSWeightLoader::readFloats(2, &c, b, &f));
    EXPECT_EQ(c, 4u);  // unmoved
    ASSERT_TRUE(MPSWeightLoader::readFloats(1, &c, b, &f));
    EXPECT_EQ(f, std::vector<float>{1.0f});
    // One byte remains at offset 8 and an integer needs four.
    EXPECT_FALSE(MPSWeightLoader::readUInt32(&c, b, &v));
    EXPECT_EQ(c, 8u);
    // A count far beyond the file is refused before anything is allocated.
    EXPECT_FALSE(MPSWeightLoader::readFloats(0xFFFFFFFFFFull, &c, b, &f));
}

TEST(WeightLoader, RefusedFiles) {
    Bytes unet = testkit::unet_file(1, 5, 4, 2, 1);
    Bytes unet_bad_weight = unet, unet_bad_bias = unet;
    // Row 0 expects 32 x 5 x 9 = 1440 weights and 32 biases.
    unet_bad_weight[20] = 0xA1;  // 1441
    // The first weight count sits at offset 20, after the magic and four header words. Its low
    // byte goes from 0xA0 to 0xA1, turning 1440 into 1441. The bias count follows the 4-byte count
    // and 5760 bytes of weights, at 5784, where 32 becomes 31.
    const std::size_t bias_at = 20 + 4 + 1440 * 4;
    unet_bad_bias[bias_at] = 31;
    Bytes lower = unet, utf8 = unet;
    lower[0] = 'u';
    utf8[1] = 0xC3;
    // The entry at index 7 gets its file replaced by position just before the loop, so a row
    // inserted above it shifts that replacement onto another case.
    struct Case {
        const char *what;
        Bytes file;
    } cases[] = {
        {"three bytes", Bytes{'R', 'S', 'T'}},
        {"magic only", Bytes{'R', 'S', 'T', 'L'}},
        {"lower-case magic", lower},
        {"non-ASCII magic", utf8},
        {"RSTL version 2", header("RSTL", {2, 5, 4, 3, 7, 0, 0})},
        {"RSTL header cut", header("RSTL", {1, 5, 4, 3, 7, 0})},
        {"RSTL type 7", rstl_with(7, {1}, 1, 1)},
        {"RSTL dims cut", rstl_with(0, {}, 0, 0)},
        {"RSTL short run", rstl_with(0, {2}, 3, 2)},
        {"UNET version 0", header("UNET", {0, 5, 4, 2})},
        {"UNET version 4", header("UNET", {4, 5, 4, 2})},
        {"UNET weight count", unet_bad_weight},
        {"UNET bias count", unet_bad_bias},
        {"UNET cut", Bytes(unet.begin(), unet.end() - 1)},
        {"DCNN version 2", header("DCNN", {2, 1, 8, 0})},
        {"DCNN cut", Bytes(header("DCNN", {1, 1, 8, 1}))},
    };
    // The dims of "RSTL dims cut" run past the end: ndims 0 then no count.
    cases[7].file = header("RSTL", {1, 5, 4, 3, 7, 1, 0, 0, 3, 2});
    // Every file goes through all three parsers. Two of them meet a magic that is not theirs, and
    // for the well-formed magics the third has to find the defect named in the row.
    for (const Case &c : cases) {
        EXPECT_FALSE(MPSWeightLoader::parseRestormer(c.file)) << c.what;
        EXPECT_FALSE(MPSWeightLoader::parseUNet(c.file)) << c.what;
        EXPECT_FALSE(MPSWeightLoader::parseDnCNN(c.file)) << c.what;
    }
    EXPECT_FALSE(MPSWeightLoader::loadUNet("/nonexistent/postfilter_unet_weights.bin"));
}

TEST(WeightLoader, AcceptedFiles) {
    // No tensors; type 6; ndims 0; a count that disagrees with its dims; trailing bytes.
    auto empty = MPSWeightLoader::parseRestormer(header("RSTL", {1, 5, 4, 3, 7, 0, 0}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tensors.empty());
    // No dims, yet two values: the element count comes from the stored count and not from the
    // product of the dims. The extra byte pushed next must not spoil the parse.
    Bytes one = rstl_with(6, {}, 2, 2);
    one.push_back(0xEE);
    auto t = MPSWeightLoader::parseRestormer(one);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->tensors.size(), 1u);
    EXPECT_EQ(t->tensors[0].type, RestormerTensorType::temperature);
    EXPECT_TRUE(t->tensors[0].shape.empty());
    EXPECT_EQ(t->tensors[0].data, (std::vector<float>{0.5f, 0.5f}));
    // Dims 2 x 2 would make 4 elements, but the count says 3 and three floats follow. The shape is
    // passed on as stored.
    auto odd = MPSWeightLoader::parseRestormer(rstl_with(0, {2, 2}, 3, 3));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->tensors[0].shape, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(odd->inChannels, 5);
    EXPECT_EQ(odd->numBlocks, 7);

    // Versions 1 and 2 give 10 layers and version 3 gives 14, so the version decides the layout.
    for (std::uint32_t version : {1u, 2u, 3u}) {
        Bytes f = testkit::unet_file(version, 5, 4, version == 3 ? 3 : 2, 2);
        f.insert(f.end(), {1, 2, 3});
        auto u = MPSWeightLoader::parseUNet(f);
        ASSERT_TRUE(u) << version;
        ASSERT_EQ(u->layers.size(), version == 3 ? 14u : 10u);
        EXPECT_EQ(u->layers[0].inChannels, 5);
        EXPECT_EQ(u->layers[0].weight.size(), 32u * 5 * 9);
        EXPECT_EQ(u->layers.back().outChannels, 4);
    }
    // numLevels does not change how many layers are read.
    EXPECT_TRUE(MPSWeightLoader::parseUNet(testkit::unet_file(1, 5, 4, 3, 2)));

    auto none = MPSWeightLoader::parseDnCNN(header("DCNN", {1, 1, 8, 0}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->layers.empty());
    // A layer whose weight count does not fit its channels is the graph's concern.
    Bytes loose = header("DCNN", {1, 1, 8, 1});
    // One layer record: a count of 2 with two weights, then a count of 1 with one bias. The record
    // holds no channel fields, so the reader has to work out both channel numbers checked below.
    put_u32le(&loose, 2);
    put_f32le(&loose, 1);
    put_f32le(&loose, 2);
    put_u32le(&loose, 1);
    put_f32le(&loose, 3);
    auto d = MPSWeightLoader::parseDnCNN(loose);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->layers[0].outChannels, 1);
    EXPECT_EQ(d->layers[0].inChannels, 1);

    // The parse tests above work on bytes in memory; this part goes through a real file to cover
    // the path from loadDnCNN to the parser.
    testkit::TempDir dir;
    const std::string path = dir.file("postfilter_1ch_weights.bin");
    testkit::write_bytes(path, testkit::dncnn_file(1, 8, {8, 8, 1}, 3));
    auto loaded = MPSWeightLoader::loadDnCNN(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->numLayers, 3);
    EXPECT_EQ(loaded->layers[1].inChannels, 8);
}
