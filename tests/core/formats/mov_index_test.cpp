/*
 * Builds small movies in memory, writes them to a temporary directory and checks what the movie
 * index makes of them: the geometry, the rate, and where each sample lies. Damaged copies of such
 * movies must be refused or stay readable without a crash. A successful open is paired with
 * mov_index_free before the same MovIndex is opened again, since the index holds arrays. The last
 * two tests go below the file level and call the atom search and the sample placement directly,
 * with offsets worked out by hand.
 */
#include <gtest/gtest.h>

#include "core/formats/io/byte_io.h"
#include "core/formats/quicktime/mov_index.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Sample i is 10 + 3 * i bytes long and filled with the value i, so sample 2 is 16 bytes of 2.
// With both length and content differing, a wrong offset, a wrong size or a swapped pair shows up
// in the comparison.
std::vector<std::vector<std::uint8_t>> numbered_samples(int n) {
    std::vector<std::vector<std::uint8_t>> s;
    for (int i = 0; i < n; ++i) s.push_back(std::vector<std::uint8_t>(10 + 3 * i, std::uint8_t(i)));
    return s;
}

// Every frame of the index reads back as the sample that was stored.
void expect_samples(const std::string &path, const MovIndex &idx,
                    const std::vector<std::vector<std::uint8_t>> &samples) {
    // The count has to match before the loop, which uses one index for both sides. A failed
    // assertion here leaves this helper but not the test that called it.
    ASSERT_EQ(idx.frame_count, samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint8_t *bytes = nullptr;
        std::uint64_t size = 0;
        ASSERT_EQ(mov_index_read_frame(path.c_str(), &idx, static_cast<int>(i), &bytes, &size), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), samples[i]) << "frame " << i;
        // A successful read hands over an array from new[], which the caller has to release.
        delete[] bytes;
    }
}

}  // namespace

TEST(MovIndex, LayoutsOfSampleTables) {
    TempDir dir;
    struct Case {
        const char *name;
        bool co64, size64, moov_first;
        int per_chunk;
    } cases[] = {
        {"stco", false, false, false, 1},
        {"co64", true, false, false, 1},
        {"chunks of 3", false, false, true, 3},
        {"64-bit mdat", true, true, false, 2},
    };
    // The seven samples do not divide evenly into chunks of 3 or 2, so those cases also cover a
    // short last chunk: 3, 3, 1 and 2, 2, 2, 1.
    for (const Case &c : cases) {
        MovieSpec spec;
        spec.samples = numbered_samples(7);
        spec.co64 = c.co64;
        spec.mdat_size64 = c.size64;
        spec.moov_first = c.moov_first;
        spec.samples_per_chunk = c.per_chunk;
        spec.width = 1920;
        spec.height = 1080;
        std::string path = dir.file("m.mov");
        write_file(path, build_movie(spec));
        MovIndex idx;
        ASSERT_EQ(mov_index_open(path.c_str(), &idx), 0) << c.name;
        EXPECT_EQ(idx.width, 1920u);
        EXPECT_EQ(idx.height, 1080u);
        EXPECT_NEAR(idx.fps, 24000.0 / 1001.0, 1e-9);
        expect_samples(path, idx, spec.samples);
        mov_index_free(&idx);
        // Freeing also clears the index, so no stale pointer or count is left behind in it.
        EXPECT_EQ(idx.offsets, nullptr);
        EXPECT_EQ(idx.frame_count, 0u);
    }
}

TEST(MovIndex, CommonSizeAndFrameRateCases) {
    TempDir dir;
    std::string path = dir.file("m.mov");
    MovieSpec spec;
    // Five equal samples at two a chunk make chunks of 2, 2 and 1. Even with one common size for
    // the whole track, the index must still give a size for each frame.
    spec.samples.assign(5, std::vector<std::uint8_t>(16, 7));
    spec.common_sample_size = true;
    spec.samples_per_chunk = 2;
    write_file(path, build_movie(spec));
    MovIndex idx;
    ASSERT_EQ(mov_index_open(path.c_str(), &idx), 0);
    for (std::uint32_t i = 0; i < idx.frame_count; ++i) EXPECT_EQ(idx.sizes[i], 16u);
    // Samples 0 and 1 share the first chunk, so the second starts right where the 16 bytes of the
    // first end.
    EXPECT_EQ(idx.offsets[1], idx.offsets[0] + 16);
    expect_samples(path, idx, spec.samples);
    std::uint8_t *b = nullptr;
    std::uint64_t n = 0;
    EXPECT_EQ(mov_index_read_frame("/nonexistent", &idx, 5, &b, &n), -1);
    // The file is readable here, so the negative frame number alone causes the refusal.
    EXPECT_EQ(mov_index_read_frame(path.c_str(), &idx, -1, &b, &n), -1);
    mov_index_free(&idx);

    // mdhd version 1 and a missing stts leave the rate unknown.
    for (int variant = 0; variant < 2; ++variant) {
        MovieSpec s;
        s.samples = numbered_samples(2);
        if (variant == 0) s.mdhd_version = 1;
        if (variant == 1) s.sample_delta = 0;
        write_file(path, build_movie(s));
        // An unknown rate is no reason to refuse the movie: the open succeeds and reports a rate
        // of 0.
        ASSERT_EQ(mov_index_open(path.c_str(), &idx), 0);
        EXPECT_EQ(idx.fps, 0.0) << variant;
        mov_index_free(&idx);
    }
    // Freeing a null index is allowed and does nothing.
    mov_index_free(nullptr);
}

TEST(MovIndex, TruncatedAndCorruptFilesFailCleanly) {
    TempDir dir;
    std::string path = dir.file("m.mov");
    MovieSpec spec;
    spec.samples = numbered_samples(40);
    const std::vector<std::uint8_t> good = build_movie(spec);

    MovIndex idx;
    // A file that cannot be opened has its own code, -3, apart from the -1 given below for a bad
    // sample table.
    EXPECT_EQ(mov_index_open(dir.file("absent.mov").c_str(), &idx), -3);

    // Every truncation either fails or gives frames that can be read or refused
    // without reading outside the file.
    for (std::size_t cut = 0; cut < good.size(); cut += 37) {
        // The first cut leaves an empty file, and each later one still lacks at least the last
        // byte. The open is expected to fail at every one of these lengths.
        write_file(path, std::vector<std::uint8_t>(good.begin(), good.begin() + cut));
        int rc = mov_index_open(path.c_str(), &idx);
        EXPECT_NE(rc, 0) << "cut at " << cut;
        if (rc == 0) mov_index_free(&idx);
    }
    // Random byte corruption must never crash.
    std::uint64_t seed = 99;
    // The fixed seed makes the 300 damaged files the same on each run, so a failing trial can be
    // repeated. Up to four bytes change per trial, as two picks may land on the same position.
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<std::uint8_t> bad = good;
        for (int k = 0; k < 4; ++k) {
            // A linear congruential step modulo 2^64. Its low bits repeat after short periods, so
            // position and value are both taken from higher bits.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            bad[(seed >> 33) % bad.size()] = static_cast<std::uint8_t>(seed >> 20);
        }
        write_file(path, bad);
        // Damage may miss whatever the open checks, so success is accepted too. Each listed frame
        // is then requested, and either outcome of the read is fine; a buffer is released only
        // when the read returned 0.
        if (mov_index_open(path.c_str(), &idx) == 0) {
            for (std::uint32_t i = 0; i < idx.frame_count; ++i) {
                std::uint8_t *b = nullptr;
                std::uint64_t n = 0;
                if (mov_index_read_frame(path.c_str(), &idx, static_cast<int>(i), &b, &n) == 0)
                    delete[] b;
            }
            mov_index_free(&idx);
        }
    }
    // A sample count far beyond the file is refused before any allocation.
    std::vector<std::uint8_t> huge = good;
    // The sample bytes are at most 39, below the code of any letter, so this search cannot stop
    // inside the sample data.
    const std::uint8_t stsz[] = {'s', 't', 's', 'z'};
    auto it = std::search(huge.begin(), huge.end(), stsz, stsz + 4);
    ASSERT_NE(it, huge.end());
    // After the tag come 4 bytes of version and flags and 4 of common size, so the sample count
    // sits at 12 to 15. Filling it with 0xFF claims 4294967295 samples.
    std::fill(it + 12, it + 16, 0xFF);
    write_file(path, huge);
    EXPECT_EQ(mov_index_open(path.c_str(), &idx), -1);
}

TEST(MovIndex, FindAtomOnAFile) {
    TempDir dir;
    std::string path = dir.file("a.bin");
    Atom a("aaaa", std::vector<std::uint8_t>(4, 0));
    Atom b("bbbb", std::vector<std::uint8_t>(8, 0));
    // The 64-bit form has a 16-byte header instead of 8, so the atoms take 12, 24 and 10 bytes and
    // start at 0, 12 and 36.
    b.size64 = true;
    Atom c("cccc", std::vector<std::uint8_t>(2, 0));
    std::vector<std::uint8_t> bytes = a.serialize();
    for (const Atom &x : {b, c}) {
        auto s = x.serialize();
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    write_file(path, bytes);
    std::FILE *f = std::fopen(path.c_str(), "rb");
    std::uint64_t payload = 0;
    // The result is the offset of the payload, not of the atom: 12 + 16 = 28. The payload's size
    // comes back through the last argument, which may be null.
    EXPECT_EQ(mov_index_find_atom(f, 0, bytes.size(), fourcc("bbbb"), &payload), 12 + 16);
    EXPECT_EQ(payload, 8u);
    EXPECT_EQ(mov_index_find_atom(f, 0, bytes.size(), fourcc("cccc"), &payload), 12 + 24 + 8);
    EXPECT_EQ(mov_index_find_atom(f, 0, bytes.size(), fourcc("dddd"), nullptr), -1);
    // Only the header has to lie before the end.
    EXPECT_EQ(mov_index_find_atom(f, 0, 12 + 8, fourcc("bbbb"), nullptr), 12 + 16);
    std::fclose(f);
}

// A run gives a first chunk, counted from 1, and a number of samples for each chunk from there on.
// Within a chunk, a sample starts where the one before it ends: with two a chunk, sample 3 starts
// at 200 and is 3 bytes long, so sample 4 starts at 203.
TEST(MovIndex, SamplesPlacedByTheSampleToChunkRule) {
    const std::uint64_t chunks[3] = {100, 200, 300};
    const std::uint32_t sizes[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        std::vector<MovChunkRun> runs;
        std::uint32_t placed;
        std::vector<std::uint64_t> offsets;
    } cases[] = {
        {{}, 3, {100, 200, 300, 0, 0, 0}},                      // one sample a chunk
        {{{1, 2}}, 6, {100, 101, 200, 203, 300, 305}},          // two a chunk
        {{{1, 1}, {2, 3}}, 6, {100, 200, 202, 205, 300, 305}},  // a later run takes over
        {{{2, 3}, {1, 1}}, 3, {100, 200, 300, 0, 0, 0}},        // the last in table order wins
        {{{2, 2}}, 4, {200, 201, 300, 303, 0, 0}},              // no run for chunk 1 yet
        {{{1, 0}, {3, 1}}, 1, {300, 0, 0, 0, 0, 0}},            // empty chunks skipped
    };
    for (const Case &c : cases) {
        // Starting from zeros shows that entries past the placed count are left untouched.
        std::vector<std::uint64_t> off(6, 0);
        EXPECT_EQ(mov_place_samples(chunks, 3, c.runs, sizes, 6, off.data()), c.placed);
        EXPECT_EQ(off, c.offsets);
    }
}
