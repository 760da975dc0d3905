/*
 * Runs denoise_file on small built clips that must be turned away, and checks the error code
 * together with the logged reason, the files on disk or both. Bad input is expected as
 * DENOISE_ERR_INPUT, an unsuitable output path, format or frame size as DENOISE_ERR_OUTPUT, and a
 * lack of memory as DENOISE_ERR_ALLOC. Each test builds its files in its own temporary directory
 * and starts from a zeroed config, setting just the fields it needs. Where the log matters, the
 * LogCapture has to exist before the run and is read right after it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/denoise/denoise.h"
#include "core/formats/format_catalogue.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/fake_bridge.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// An output naming the source (itself, through a link, or another name of its
// inode) is refused before anything is opened, and the source keeps its bytes.
TEST(SourceSafety, OutputThatIsTheInputIsRefused) {
    TempDir dir;
    const AriSpec spec;
    const std::string clip = dir.file("clip.ari");
    const std::vector<std::uint8_t> bytes =
        ari_file(spec, ari_test_samples(spec.width, spec.height, spec.bit_depth, 7));
    write_file(clip, bytes);
    ASSERT_EQ(::symlink(clip.c_str(), dir.file("link.ari").c_str()), 0);
    ASSERT_EQ(::link(clip.c_str(), dir.file("hard.ari").c_str()), 0);

    DenoiseCConfig cfg{};
    // Comparing path strings would catch the first name alone: the symlink and the hard link are
    // other names for the file, and "/./" is another spelling of its path.
    for (const std::string &out :
         {clip, dir.file("link.ari"), dir.file("hard.ari"), dir.path() + "/./clip.ari"}) {
        EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_OUTPUT)
            << out;
        // Read back after each attempt, so that damage is reported with the output name that
        // caused it.
        EXPECT_EQ(read_file(clip), bytes) << out;
    }
}

// A clip of frame files: an output that is one of its frames, or a new file
// its next reading would take for one, is refused before anything is
// written, and the folder stays as it was.
TEST(SourceSafety, OutputInsideAFolderClipIsRefused) {
    TempDir dir;
    const std::string dng = dir.file("roll"), ari = dir.file("ari");
    ASSERT_EQ(::mkdir(dng.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(ari.c_str(), 0755), 0);
    const AriSpec spec;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        write_dng(dng + "/A001_000" + n + ".dng", dng_fixture(32, 16, 12, i));
        write_file(ari + "/A001_000" + n + ".ari",
                   ari_file(spec, ari_test_samples(spec.width, spec.height, spec.bit_depth, i)));
    }
    // Snapshot of a folder as name and content pairs, so a new file, a lost one and a changed byte
    // all show up as a difference. The sort is needed because directory_iterator gives entries in
    // no fixed order.
    const auto listing = [](const std::string &folder) {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
        for (const auto &e : std::filesystem::directory_iterator(folder))
            files.emplace_back(e.path().filename().string(), read_file(e.path().string()));
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto dng_before = listing(dng), ari_before = listing(ari);
    // The frames run from 1 to 3, so A001_0009.DNG and next.ari would be new files, while the
    // other outputs hit a frame that is there. Naming one frame as the input stands for its whole
    // folder: A001_0003 is refused although A001_0001 was given. The upper-case extension and the
    // name without a number show that either would still be read as a frame.
    const struct {
        std::string input, output;
        const char *why;
    } cases[] = {
        {dng, dng + "/A001_0002.dng", "it is a frame of the input clip's folder"},
        {dng + "/A001_0001.dng", dir.path() + "/./roll/A001_0003.dng",
         "it is a frame of the input clip's folder"},
        {dng, dng + "/A001_0009.DNG", "it would be read as a frame of the input clip's folder"},
        {ari + "/A001_0002.ari", ari + "/A001_0001.ari",
         "it is a frame of the input clip's folder"},
        {ari, ari + "/next.ari", "it would be read as a frame of the input clip's folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        DenoiseCConfig cfg{};
        // The output names end in .dng or .ari all the same: the path decides the refusal, even
        // when the format to be written is another one.
        cfg.output_format = OUTPUT_FORMAT_PRORES_RAW;
        LogCapture captured;
        EXPECT_EQ(denoise_file(c.input.c_str(), c.output.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_OUTPUT);
        // Other output refusals return the same code, so the text is what proves that the folder
        // rule was the one that applied.
        EXPECT_NE(captured.take().find(c.why), std::string::npos);
    }
    EXPECT_EQ(listing(dng), dng_before);
    EXPECT_EQ(listing(ari), ari_before);
}

// A format the source cannot be written as is refused before the output exists.
TEST(SourceSafety, FormatsTheSourceCannotBeWrittenAsAreRefused) {
    TempDir dir;
    const AriSpec spec;
    const std::string clip = dir.file("clip.ari");
    write_file(clip, ari_file(spec, ari_test_samples(spec.width, spec.height, spec.bit_depth, 3)));
    for (OutputFormat f : {OUTPUT_FORMAT_EXR, OUTPUT_FORMAT_DNG, OUTPUT_FORMAT_BRAW}) {
        DenoiseCConfig cfg{};
        cfg.output_format = f;
        // The format's number is part of the name, so each format is checked against a path of its
        // own.
        const std::string out = dir.file("out" + std::to_string(static_cast<int>(f)));
        EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_OUTPUT)
            << static_cast<int>(f);
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << static_cast<int>(f);
    }
    // Asks the catalogue directly: a null result means the format can be written from that source,
    // anything else is a refusal. EXR is refused for the ARRIRAW clip above but allowed for ProRes
    // RAW, so the answer depends on the pair, not on the output format alone.
    for (OutputFormat f : {OUTPUT_FORMAT_DNG, OUTPUT_FORMAT_BRAW})
        EXPECT_NE(output_format_refusal(f, INPUT_FORMAT_PRORES_RAW_MOV, true), nullptr);
    EXPECT_EQ(output_format_refusal(OUTPUT_FORMAT_EXR, INPUT_FORMAT_PRORES_RAW_MOV, true), nullptr);
    EXPECT_EQ(output_format_refusal(OUTPUT_FORMAT_DNG, INPUT_FORMAT_DNG, false), nullptr);
    EXPECT_EQ(output_format_refusal(OUTPUT_FORMAT_BRAW, INPUT_FORMAT_BRAW, false), nullptr);
}

// Each way an input can fail to open must give its own reason, after the path the user typed. The
// broken movies are all cut from one complete movie, so they differ in nothing but where they end
// and what the mdat size says.
TEST(SourceSafety, OpenFailuresSayWhy) {
    TempDir dir;
    ::mkdir(dir.file("empty").c_str(), 0755);
    write_file(dir.file("junk.mov"), std::vector<std::uint8_t>(100, 7));
    write_file(dir.file("zero.braw"), {});
    // Movies cut short: before their index was written (mdat first), inside
    // it, and one whose mdat runs to the end with no index at all.
    MovieSpec movie;
    // 4 samples of 2000 bytes make 8000 bytes of mdat data, enough to outweigh the other atoms, so
    // that a cut at half the length falls inside the mdat.
    movie.samples.assign(4, std::vector<std::uint8_t>(2000, 0x5A));
    const std::vector<std::uint8_t> whole = build_movie(movie);
    auto head = [](const std::vector<std::uint8_t> &v, std::size_t n) {
        return std::vector<std::uint8_t>(v.begin(), v.begin() + static_cast<long>(n));
    };
    write_file(dir.file("half.mov"), head(whole, whole.size() / 2));
    write_file(dir.file("half.braw"), head(whole, whole.size() / 2));
    // The index comes last in this movie, so dropping the final 20 bytes leaves the mdat whole and
    // damages the index alone.
    write_file(dir.file("no_end.mov"), head(whole, whole.size() - 20));
    // After the ftyp atom, the mdat's 32-bit size: 0 runs it to the end.
    const std::size_t mdat_at = std::size_t{whole[0]} << 24 | std::size_t{whole[1]} << 16 |
                                std::size_t{whole[2]} << 8 | whole[3];
    // Keeps the 8-byte atom header and all 4 * 2000 bytes of samples, and ends exactly where the
    // index would begin.
    std::vector<std::uint8_t> open_ended = head(whole, mdat_at + 8 + 4 * 2000);
    std::fill_n(open_ended.begin() + static_cast<long>(mdat_at), 4, 0);
    write_file(dir.file("open_ended.mov"), open_ended);
    const struct {
        std::string input;
        const char *reason;
    } cases[] = {{dir.file("missing.mov"), "No such file or directory"},
                 {dir.file("empty"), "no frames this program reads in the folder"},
                 {dir.file("junk.mov"), "not a clip this program reads, or damaged"},
                 {dir.file("zero.braw"), "the file is empty (0 bytes)"},
                 {dir.file("half.mov"), "the file is cut short: it ends inside its 'mdat' atom"},
                 {dir.file("half.braw"), "the file is cut short: it ends inside its 'mdat' atom"},
                 {dir.file("no_end.mov"), "the file is cut short: it ends inside its index"},
                 {dir.file("open_ended.mov"), "the file was not finished"}};
    for (const auto &c : cases) {
        DenoiseCConfig cfg{};
        LogCapture captured;
        EXPECT_EQ(denoise_file(c.input.c_str(), dir.file("o.mov").c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_INPUT);
        const std::string err = captured.take();
        EXPECT_NE(err.find("cannot open input '" + c.input + "': " + c.reason), std::string::npos)
            << err;
        // All rows share this output path, so a file left behind by one would also fail the rows
        // after it.
        EXPECT_NE(::access(dir.file("o.mov").c_str(), F_OK), 0) << c.input;
    }
}

// A DNG clip whose image is not a colour-filter mosaic is refused by what the
// file says it holds, and nothing is written.
TEST(SourceSafety, DngWithoutAMosaicIsRefused) {
    TempDir dir;
    // The third row keeps the photometric value of a mosaic, so its sample count alone must get it
    // refused.
    const struct {
        std::uint16_t photometric;
        std::uint16_t samples_per_pixel;
        const char *said;
    } cases[] = {
        {34892, 1, "LinearRaw"},
        {2, 1, "photometric interpretation is not CFA"},
        {32803, 3, "several samples per pixel"},
    };
    for (const auto &c : cases) {
        const std::string folder = dir.file("shot" + std::to_string(c.photometric) + "_" +
                                            std::to_string(c.samples_per_pixel));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        DngFixture spec = dng_fixture(16, 8, 12);
        spec.photometric = c.photometric;
        spec.samples_per_pixel = c.samples_per_pixel;
        write_dng(folder + "/f_0001.dng", spec);
        write_dng(folder + "/f_0002.dng", spec);

        FrameSource src;
        EXPECT_NE(frame_source_open(&src, folder.c_str()), 0) << c.said;
        // Beside the folder and not in it, so the rule against outputs inside a folder clip plays
        // no part here.
        const std::string out = folder + "_out";
        DenoiseCConfig cfg{};
        LogCapture captured;
        EXPECT_EQ(denoise_file(folder.c_str(), out.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_INPUT);
        const std::string err = captured.take();
        EXPECT_NE(err.find("cannot open input '" + folder + "': "), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_NE(::access(out.c_str(), F_OK), 0);
    }

    // A mosaic clip with one demosaiced frame in it: that frame is not read
    // as a mosaic.
    const std::string mixed = dir.file("mixed");
    ASSERT_EQ(::mkdir(mixed.c_str(), 0755), 0);
    DngFixture spec = dng_fixture(16, 8, 12);
    write_dng(mixed + "/f_0001.dng", spec);
    spec.photometric = 34892;
    write_dng(mixed + "/f_0002.dng", spec);
    FrameSource src;
    // Opening succeeds although the second frame is no mosaic; the failure comes when that frame
    // is read. Callers therefore have to check each read, not just the open.
    ASSERT_EQ(frame_source_open(&src, mixed.c_str()), 0);
    std::vector<std::uint16_t> frame(16 * 8);
    EXPECT_EQ(frame_source_read(&src, frame.data()), 0);
    EXPECT_NE(frame_source_read(&src, frame.data()), 0);
    frame_source_close(&src);
}

// A frame size the output format cannot hold is refused before anything is
// written, saying what the format needs and what the clip has.
TEST(SourceSafety, SizesTheOutputCannotHoldSayWhatItNeeds) {
    TempDir dir;
    AriSpec spec;
    // 1000 / 16 = 62.5, so the width breaks the multiple-of-16 rule of both formats, while the
    // height of 600 is even and within both ranges.
    spec.width = 1000;
    spec.height = 600;
    const std::string clip = dir.file("clip.ari");
    write_file(clip, ari_file(spec, ari_test_samples(spec.width, spec.height, spec.bit_depth, 3)));
    const struct {
        OutputFormat format;
        const char *said;
    } cases[] = {
        {OUTPUT_FORMAT_PRORES_RAW,
         "cannot write this clip as ProRes RAW: it needs a width that is a multiple of 16 from 16 "
         "to 65520 and an even height from 2 to 65534, and the clip's frames are 1000x600"},
        {OUTPUT_FORMAT_CINEFORM,
         "cannot write this clip as CineForm: it needs a width that is a multiple of 16 from 48 "
         "to 65520 and a height from 32 to 65528, and the clip's frames are 1000x600"},
    };
    for (const auto &c : cases) {
        DenoiseCConfig cfg{};
        cfg.output_format = c.format;
        const std::string out = dir.file("out.mov");
        LogCapture captured;
        EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_OUTPUT);
        const std::string err = captured.take();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_NE(::access(out.c_str(), F_OK), 0);
    }
}

// A run that runs out of memory says what it was asked to hold, so the user
// knows what to make smaller, and writes nothing.
TEST(SourceSafety, OutOfMemorySaysWhatTheRunHeld) {
    // Set up before the run, which is expected to end in DENOISE_ERR_ALLOC with this bridge; the
    // clip and the config ask for nothing unusual.
    FakeBridge bridge({.ring = false});
    TempDir dir;
    const AriSpec spec;
    const std::string clip = dir.file("clip.ari");
    write_file(clip, ari_file(spec, ari_test_samples(spec.width, spec.height, spec.bit_depth, 5)));
    DenoiseCConfig cfg{};
    // The message must repeat this figure, because the window is what the user is told to make
    // smaller.
    cfg.window_size = 7;
    const std::string out = dir.file("out.mov");
    LogCapture captured;
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &cfg, nullptr, nullptr), DENOISE_ERR_ALLOC);
    const std::string err = captured.take();
    const std::string said = "out of memory for " + std::to_string(spec.width) + "x" +
                             std::to_string(spec.height) +
                             " frames with a temporal window of 7 frames; a smaller window needs "
                             "less memory";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
}
