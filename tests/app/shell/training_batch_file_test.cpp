/*
 * Round-trips training patches through the batch serializer: patches built in memory are turned
 * into bytes by serializeBatch and parsed again by the test kit's reader, so that fields, planes
 * and stored lengths can be compared with the originals. compressPlane is also driven on its own
 * to show when it yields a stream and when nothing. The remaining tests cover input that must be
 * refused and the camera model hash.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "app/shell/training/TrainingBatchFile.h"
#include "tests/app/shell/batch_reader.h"
#include "tests/app/shell/patch_builder.h"

using namespace testkit;
using namespace TrainingBatchFile;

TEST(TrainingBatchFile, BatchDecodesWithLiblz4ToTheSamePlanes) {
    // Patch 1 compresses (ramps); patch 2 is noise that does not shrink.
    auto ramp = ramp_samples(256 * 256);
    auto ramp2 = ramp;
    // The offset makes the two planes differ, so a swap of noisy and denoised in the record would
    // show. The cast wraps, 65534 becoming 1.
    for (auto &s : ramp2) s = std::uint16_t(s + 3);
    TrainingPatch smooth = make_patch(ramp, ramp2, 256, 256);
    smooth.cameraModel = "";
    smooth.flowMag = 0.0f;
    // -0.0f equals 0.0f in a float comparison, so only its bits show whether the sign survived.
    smooth.noiseSigma = -0.0f;
    TrainingPatch noisy = make_patch(256, 256, 9);
    noisy.cameraModel = "foobar";
    noisy.flowMag = 1.75f;
    noisy.frameIdx = 4000000000;
    noisy.iso = 12800;
    noisy.patchX = 65535;

    auto bytes = serializeBatch({smooth, noisy});
    ASSERT_TRUE(bytes);
    auto file = read_batch(*bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->magic, "CGPT");
    EXPECT_EQ(file->version, 1);
    EXPECT_EQ(file->count, 2);
    EXPECT_EQ(file->reserved, std::vector<std::uint8_t>(24, 0));
    EXPECT_FALSE(file->trailing);
    ASSERT_EQ(file->records.size(), 2u);

    const BatchRecord &a = file->records[0];
    EXPECT_EQ(a.noisy, smooth.noisyData);
    EXPECT_EQ(a.denoised, smooth.denoisedData);
    EXPECT_LT(a.l1, 131072u);  // compressed, led by the plane size
    EXPECT_EQ(le32(a.noisyBlob, 0), 131072u);
    EXPECT_EQ(a.modelHash, 2166136261u);
    EXPECT_EQ(a.noiseSigmaBits, std::bit_cast<std::uint32_t>(-0.0f));  // bit for bit
    EXPECT_EQ(a.flowMagBits, 0u);
    EXPECT_EQ(
        std::vector<std::uint16_t>({a.patchW, a.patchH, a.frameW, a.frameH, a.patchX, a.patchY}),
        std::vector<std::uint16_t>({256, 256, 1920, 1080, 100, 200}));
    EXPECT_EQ(a.frameIdx, 7u);
    EXPECT_EQ(a.iso, 800u);

    const BatchRecord &b = file->records[1];
    // A stored length equal to the plane size, 256 x 256 x 2 = 131072, goes with raw data: the
    // blob is then the plane itself, without the leading size that a compressed blob has.
    EXPECT_EQ(b.l1, 131072u);  // stored raw
    EXPECT_EQ(b.l2, 131072u);
    EXPECT_EQ(b.noisyBlob, noisy.noisyData);
    EXPECT_EQ(b.denoisedBlob, noisy.denoisedData);
    EXPECT_EQ(b.modelHash, 0xbf9cf968u);  // FNV-1a test vector of "foobar"
    EXPECT_EQ(b.flowMagBits, std::bit_cast<std::uint32_t>(1.75f));
    EXPECT_EQ(b.frameIdx, 4000000000u);
    EXPECT_EQ(b.iso, 12800u);
    EXPECT_EQ(b.patchX, 65535);
}

TEST(TrainingBatchFile, IncompressiblePatchIsStoredRawAtItsExactSize) {
    auto bytes = serializeBatch({make_patch(256, 256, 3)});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u + 40u + 2u * 131072u);  // 262,216
}

TEST(TrainingBatchFile, BlockThatDoesNotShrinkIsStoredInTheRawBlockForm) {
    // First block constant, second random: "bv41" then "bv4-", and the whole
    // stream still fits in the plane's size.
    std::vector<std::uint16_t> samples(256 * 256, 4242);
    // Half of the 65536 samples is 32768, or 65536 bytes, so the change from constant to noise
    // falls on the block boundary that the tags below show.
    auto noise = random_samples(samples.size() / 2, 5);
    std::copy(noise.begin(), noise.end(), samples.begin() + std::ptrdiff_t(samples.size() / 2));
    auto plane = plane_bytes(samples);
    auto blob = compressPlane(plane);
    ASSERT_TRUE(blob);
    EXPECT_EQ(le32(*blob, 0), plane.size());
    std::vector<std::string> tags;
    auto decoded = decode_block_stream(std::span(*blob).subspan(4), &tags);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, plane);
    EXPECT_EQ(tags, (std::vector<std::string>{"bv41", "bv4-", "bv4$"}));

    // A constant plane shrinks to a few bytes; pure noise does not fit at all.
    auto flat = compressPlane(plane_bytes(std::vector<std::uint16_t>(256 * 256, 7)));
    ASSERT_TRUE(flat);
    EXPECT_LT(flat->size(), 2000u);
    EXPECT_FALSE(compressPlane(plane_bytes(random_samples(256 * 256, 6))));
}

TEST(TrainingBatchFile, ValuesThatDoNotFitTheirFieldsAreRefusedNotWrapped) {
    struct Case {
        const char *what;
        void (*edit)(TrainingPatch &);
    };
    // A narrowing cast would turn 65536 into 0 and 70000 into 4464, both plausible values in a
    // file, so the range check has to come before the conversion.
    const Case cases[] = {
        {"negative x", [](TrainingPatch &p) { p.patchX = -2; }},
        {"y above u16", [](TrainingPatch &p) { p.patchY = 65536; }},
        {"frame width above u16", [](TrainingPatch &p) { p.frameW = 70000; }},
        {"frame index above u32", [](TrainingPatch &p) { p.frameIdx = 4294967296LL; }},
        {"negative iso", [](TrainingPatch &p) { p.iso = -1; }},
        {"plane shorter than W x H", [](TrainingPatch &p) { p.noisyData.pop_back(); }},
        {"planes of different size", [](TrainingPatch &p) { p.denoisedData.push_back(0); }},
    };
    for (const auto &c : cases) {
        TrainingPatch p = make_patch(16, 16);
        // Checked before the edit, so that a later refusal can only come from the edited field.
        ASSERT_TRUE(fitsRecord(p));
        c.edit(p);
        EXPECT_FALSE(fitsRecord(p)) << c.what;
        // The good patch goes first: one bad record refuses the whole batch instead of being left
        // out.
        EXPECT_FALSE(serializeBatch({make_patch(16, 16), p})) << c.what;
    }
    EXPECT_FALSE(serializeBatch({}));
}

TEST(TrainingBatchFile, CameraModelHashIsFnv1a) {
    EXPECT_EQ(cameraModelHash(""), 2166136261u);
    // One round: 2166136261 xor 97, times 16777619, cut to 32 bits. FNV-1 multiplies before the
    // xor and gives another value.
    EXPECT_EQ(cameraModelHash("a"), 0xe40c292cu);
    EXPECT_EQ(cameraModelHash("foobar"), 0xbf9cf968u);
}
