// denoise_file from real files to every output format, read back by
// independent readers where Debian has one (ffmpeg/ffprobe, dcraw, exrheader).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "accel/accel_bridge.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/formats/braw/braw_source.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/cineform_clips.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/raw_oracle.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Each test runs with the accelerated bridge installed before its body, and the defaults are put
// back afterwards even when an assertion ends the body early. The bridge is state shared by the
// whole process, so without the TearDown a later test of another fixture would run on whatever was
// left installed.
class Accelerators : public testing::Test {
  protected:
    void SetUp() override { accel_install_bridge(); }
    void TearDown() override { bridge_install(bridge_defaults()); }
};

// Reading stops at the first nonzero result, so the end of the clip and a read failure look alike
// here: callers have to check the number of frames. A source that does not open gives an empty
// vector and leaves `count` untouched. `count` is the number the source declares, which can differ
// from how many frames could be read.
std::vector<std::vector<std::uint16_t>> read_all(const std::string &path, int *count = nullptr) {
    FrameSource src;
    std::vector<std::vector<std::uint16_t>> frames;
    if (frame_source_open(&src, path.c_str()) != 0) return frames;
    // One buffer serves every read; push_back copies it, so the next read does not alter frames
    // already kept.
    std::vector<std::uint16_t> f(std::size_t(src.width) * src.height);
    while (frame_source_read(&src, f.data()) == 0) frames.push_back(f);
    if (count) *count = static_cast<int>(src.frame_count);
    frame_source_close(&src);
    return frames;
}

// Runs the denoiser and cancels when the progress callback is given frame number `cancel_at`. The
// default of -1 matches no frame from 0 up, so the run goes to its end.
DenoiseResult run(const std::string &in, const std::string &out, DenoiseCConfig cfg,
                  int cancel_at = -1) {
    LogCapture captured;
    // The lambda captures nothing, so that it converts to a plain function pointer; the number to
    // stop at travels through the user pointer instead. That pointer is the address of this
    // function's own parameter, which lives until denoise_file has returned.
    auto cb = [](int frame, int, void *user) { return frame == *static_cast<int *>(user) ? 1 : 0; };
    const DenoiseResult rc = denoise_file(in.c_str(), out.c_str(), &cfg, cb, &cancel_at);
    const std::string log = captured.take();
    // A cancelled run is an expected outcome, so its log stays quiet; the log is printed only for
    // the remaining failures.
    if (rc != DENOISE_OK && rc != DENOISE_CANCELLED) std::fputs(log.c_str(), stderr);
    return rc;
}

// Files are numbered from 1, so frames[0] becomes A001_1.dng. Each frame needs at least w * h
// samples, since the loop runs over the fixture's sample count and not the frame's.
void write_dng_folder(const std::string &folder,
                      const std::vector<std::vector<std::uint16_t>> &frames, int w, int h) {
    mkdir(folder.c_str(), 0755);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        DngFixture f = dng_fixture(w, h, 12, 1);
        // From 16 to 12 bits: 65535 becomes 4095, and the low four bits are dropped.
        for (std::size_t k = 0; k < f.samples.size(); ++k) f.samples[k] = frames[i][k] >> 4;
        write_dng(folder + "/A001_" + std::to_string(i + 1) + ".dng", f);
    }
}

// Sets only size, length and motion; noise and everything else stay at the defaults of
// SceneParams, so the tests share one noise level.
SceneClip scene(Motion m, int frames, int w = 256, int h = 192) {
    SceneParams p;
    p.width = w;
    p.height = h;
    p.frames = frames;
    p.motion = m;
    return make_scene(p);
}

}  // namespace

TEST_F(Accelerators, ProResRawInAndOutAtDefaultSettings) {
    TempDir dir;
    struct Case {
        Motion motion;
        // The least rise in mean PSNR, in dB, that the run has to bring; the panning clip is held
        // to a lower one than the still clip.
        double min_gain;
    } cases[] = {{Motion::Still, 4.0}, {Motion::Pan, 2.5}};
    for (const Case &c : cases) {
        const SceneClip clip = scene(c.motion, 12);
        const std::string in = dir.file("in.mov"), out = dir.file("out.mov");
        ASSERT_TRUE(write_prores_clip(in, clip));
        ASSERT_EQ(run(in, out, DenoiseCConfig{}), DENOISE_OK);
        // The baseline is the input as decoded from the movie, not clip.noisy, so what the
        // encoding of the input lost counts in both figures and not as a loss of the denoiser.
        const auto noisy = read_all(in);
        const auto denoised = read_all(out);
        ASSERT_EQ(denoised.size(), clip.clean.size());
        double before = 0, after = 0;
        for (std::size_t i = 0; i < denoised.size(); ++i) {
            // Dividing each term by the frame count makes the sums means: with 12 frames, each
            // adds a twelfth of its PSNR.
            before += psnr16(noisy[i], clip.clean[i]) / denoised.size();
            after += psnr16(denoised[i], clip.clean[i]) / denoised.size();
        }
        EXPECT_GE(after - before, c.min_gain) << "motion " << static_cast<int>(c.motion);
        // The movie keeps the source's rate and frame count.
        const std::string probe = run_ffprobe(out);
        EXPECT_EQ(probe_value(probe, "codec_tag_string"), "aprh");
        EXPECT_EQ(probe_value(probe, "r_frame_rate"), "24000/1001");
        EXPECT_EQ(probe_value(probe, "nb_frames"), "12");
    }
}

// A cancelled run keeps the frames it wrote as a valid, shorter clip under
// its own "_incomplete" name, and what stood at the output path (an earlier
// movie, another clip's frames) stays as it was.
TEST_F(Accelerators, CancelKeepsAShorterClipBesideTheEarlierOutput) {
    TempDir dir;
    const SceneClip clip = scene(Motion::Still, 16, 128, 64);
    const std::string mov = dir.file("in.mov"), shot = dir.file("shot");
    ASSERT_TRUE(write_prores_clip(mov, clip));
    write_dng_folder(shot, clip.noisy, 128, 64);
    const std::string frames = dir.file("frames");
    ASSERT_EQ(::mkdir(frames.c_str(), 0755), 0);
    // These few bytes are no valid picture or movie: they only have to be found unchanged after
    // the run. The name is the one the first output frame would take from its source file.
    write_file(frames + "/A001_1.dng", {4, 5, 6});
    write_file(dir.file("out.mov"), {1, 2, 3});
    struct Case {
        std::string in, out;
        OutputFormat format;
        // The order of the cases matters: the first leaves out_incomplete.mov behind, so the
        // second, with the same output path, has to move on to out_incomplete_2.mov.
        const char *kept;
    } cases[] = {
        {mov, dir.file("out.mov"), OUTPUT_FORMAT_AUTO, "out_incomplete.mov"},
        {mov, dir.file("out.mov"), OUTPUT_FORMAT_CINEFORM, "out_incomplete_2.mov"},
        {shot, frames, OUTPUT_FORMAT_DNG, "frames_incomplete"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kept);
        // Taken anew for each case, so the clips kept by earlier cases are among the files that
        // must not change.
        const auto before = folder_tree(dir.path());
        DenoiseCConfig cfg{};
        cfg.output_format = c.format;
        // Stopping at callback number 10 of a 16-frame clip leaves nine frames, the count checked
        // below.
        EXPECT_EQ(run(c.in, c.out, cfg, 10), DENOISE_CANCELLED);
        auto after = folder_tree(dir.path());
        // Looking up a path that has gone inserts an empty entry, which then differs from the
        // planted bytes. Such an entry cannot disturb the count of additions below, as its path is
        // in `before`.
        for (const auto &[path, bytes] : before) EXPECT_EQ(after[path], bytes) << path;
        const std::string kept = dir.file(c.kept);
        int count = 0;
        const std::size_t read = read_all(kept, &count).size();
        EXPECT_EQ(count, 9);
        // CineForm is read back as RGB: ffprobe counts its frames.
        if (c.format != OUTPUT_FORMAT_CINEFORM) {
            EXPECT_EQ(read, 9u);
        }
        if (c.format != OUTPUT_FORMAT_DNG) {
            EXPECT_EQ(probe_value(run_ffprobe(kept), "nb_frames"), "9");
        }
        // Nothing else appeared: no temporary stayed behind.
        std::size_t added = 0;
        for (const auto &[path, bytes] : after) added += before.count(path) ? 0 : 1;
        // A DNG sequence adds ten entries, its folder and nine frames; a movie adds one.
        EXPECT_EQ(added, c.format == OUTPUT_FORMAT_DNG ? 10u : 1u);
    }
}

// A run that writes no frame (here stopped before the first) leaves whatever
// was at the output path as it was, and no temporary beside it, for every
// kind of output: movies, sequences' folders and their files.
TEST_F(Accelerators, ARunThatWritesNoFrameLeavesTheOutputPathAlone) {
    TempDir dir;
    const SceneClip clip = scene(Motion::Still, 6, 64, 48);
    const std::string mov = dir.file("in.mov"), dng = dir.file("shot"), rgb = dir.file("rgb.mov");
    ASSERT_TRUE(write_prores_clip(mov, clip));
    write_dng_folder(dng, clip.noisy, 64, 48);
    ASSERT_TRUE(ffmpeg_make_cineform(rgb, 64, 32, 6, 6));
    const std::string old_folder = dir.file("old_frames");
    mkdir(old_folder.c_str(), 0755);
    // The same old folder serves as output for both DNG and EXR runs, so it holds a file under the
    // first name each of them would write.
    write_file(old_folder + "/A001_1.dng", {4, 5, 6});
    write_file(old_folder + "/frame_000000.exr", {4, 5, 6});
    write_file(dir.file("old.mov"), {1, 2, 3});
    struct Case {
        std::string in, out;
        OutputFormat format;
    } cases[] = {
        {mov, dir.file("old.mov"), OUTPUT_FORMAT_AUTO},
        {mov, dir.file("new.mov"), OUTPUT_FORMAT_AUTO},
        {mov, dir.file("old.mov"), OUTPUT_FORMAT_CINEFORM},
        {dng, old_folder, OUTPUT_FORMAT_DNG},
        {dng, dir.file("new_frames"), OUTPUT_FORMAT_DNG},
        {rgb, dir.file("old.mov"), OUTPUT_FORMAT_AUTO},
        {rgb, dir.file("old.mov"), OUTPUT_FORMAT_CINEFORM},
        {rgb, old_folder, OUTPUT_FORMAT_EXR},
        {rgb, dir.file("new_frames"), OUTPUT_FORMAT_EXR},
    };
    for (const Case &c : cases) {
        const auto before = folder_tree(dir.path());
        DenoiseCConfig cfg{};
        cfg.output_format = c.format;
        // Callback number 0 is the first, so the run stops before any frame is written.
        EXPECT_EQ(run(c.in, c.out, cfg, 0), DENOISE_CANCELLED) << c.in << " -> " << c.out;
        // Comparing whole trees catches added, removed and changed files at once. As each case
        // must leave the tree as it was, none depends on the one before. The comparison sits
        // inside EXPECT_TRUE, so a failure names the case and does not print the files' bytes.
        EXPECT_TRUE(folder_tree(dir.path()) == before) << c.in << " -> " << c.out;
    }
}

TEST_F(Accelerators, PreviewWritesOneFrameMovie) {
    TempDir dir;
    const SceneClip clip = scene(Motion::Pan, 10, 128, 64);
    const std::string in = dir.file("in.mov"), out = dir.file("preview.mov");
    ASSERT_TRUE(write_prores_clip(in, clip));
    DenoiseCConfig cfg{};
    cfg.window_size = 5;
    cfg.strength = 1.2f;
    LogCapture captured;
    EXPECT_EQ(denoise_preview_frame(in.c_str(), 7, &cfg, out.c_str()), 0);
    // A destination that cannot be created gives -2, unlike the -1 of a rejected setting below.
    EXPECT_EQ(denoise_preview_frame(in.c_str(), 7, &cfg, "/nonexistent-dir/p.mov"), -2);
    cfg.window_size = 0;
    // The rejected call names the same output as the successful one, so the single frame read back
    // below also shows that it left the earlier preview in place.
    EXPECT_EQ(denoise_preview_frame(in.c_str(), 7, &cfg, out.c_str() + 0), -1);
    captured.take();
    const auto frames = read_all(out);
    ASSERT_EQ(frames.size(), 1u);
    // The preview shows frame 7 of the panning clip (sharpened, so it is not
    // compared with the clean frame's values).
    const double at7 = psnr16(frames[0], clip.clean[7]);
    // The pan shifts the picture from frame to frame, so a preview of a neighbour would match that
    // neighbour better. A lead of 5 dB on both sides rules out an index that is off by one either
    // way; the index counts from 0.
    EXPECT_GT(at7, psnr16(frames[0], clip.clean[6]) + 5.0);
    EXPECT_GT(at7, psnr16(frames[0], clip.clean[8]) + 5.0);
}

TEST_F(Accelerators, DngSourceToDngAndCineForm) {
    TempDir dir;
    const std::string folder = dir.file("shot");
    mkdir(folder.c_str(), 0755);
    const SceneClip clip = scene(Motion::Still, 8, 64, 48);
    for (int i = 0; i < 8; ++i) {
        DngFixture f = dng_fixture(64, 48, 12, 1);
        f.cfa = 1;  // GRBG on the sensor
        f.frame_rate = {24000, 1001};
        // The first file's time code, and one of a later file's own; the
        // files between have none.
        if (i == 0) f.time_codes = {0x22, 0x59, 0x59, 0x00, 0, 0, 0, 0};  // 00:59:59:22
        // The bytes are binary-coded decimal, frames first, then seconds, minutes and hours: 0x07
        // 0x56 0x34 0x12 reads backwards as 12:34:56:07.
        if (i == 4) f.time_codes = {0x07, 0x56, 0x34, 0x12, 0, 0, 0, 0};  // 12:34:56:07
        for (std::size_t k = 0; k < f.samples.size(); ++k) f.samples[k] = clip.noisy[i][k] >> 4;
        write_dng(folder + "/A001_" + std::to_string(i + 1) + ".dng", f);
    }
    // Trimmed DNG output keeps the source files' names and the sensor's phase.
    const std::string out = dir.file("out");
    DenoiseCConfig cfg{};
    // Frames count from 0 and the end is exclusive, while file names count from 1: 2 to 5 selects
    // frames 2, 3 and 4, which are A001_3 to A001_5.
    cfg.start_frame = 2;
    cfg.end_frame = 5;
    ASSERT_EQ(run(folder, out, cfg), DENOISE_OK);
    // Each frame's time code is its own file's, else the first file's moved
    // on by its distance from it; the frame rate stays.
    const char *codes[] = {"01:00:00.00", "01:00:00.01", "12:34:56.07"};
    for (int i = 3; i <= 5; ++i) {
        const std::string file = out + "/A001_" + std::to_string(i) + ".dng";
        RawImage raw;
        ASSERT_TRUE(dcraw_raw(file, &raw)) << i;
        EXPECT_EQ(raw.width, 64u);
        EXPECT_EQ(raw.height, 48u);
        // A001_3 lies two frames after the first file's 00:59:59:22. At 24 frames to the second,
        // 22 goes to 23 and then rolls over through seconds and minutes to 01:00:00:00. A001_4 is
        // one further, and A001_5 carries its own code.
        EXPECT_EQ(exiftool_value(file, "TimeCodes"), codes[i - 3]) << i;
        EXPECT_EQ(exiftool_value(file, "FrameRate"), "23.976") << i;
    }
    struct stat st;
    // The files just outside the range must be missing, which pins both ends of the trim.
    EXPECT_NE(stat((out + "/A001_2.dng").c_str(), &st), 0);
    EXPECT_NE(stat((out + "/A001_6.dng").c_str(), &st), 0);

    // The same source as CineForm: ffmpeg decodes every frame.
    const std::string cf = dir.file("out.mov");
    // A fresh configuration drops the trim, so the movies below hold all eight frames.
    cfg = DenoiseCConfig{};
    cfg.output_format = OUTPUT_FORMAT_CINEFORM;
    ASSERT_EQ(run(folder, cf, cfg), DENOISE_OK);
    const auto yuv = ffmpeg_decode_raw(cf, "yuv422p10le");
    // 4:2:2 has two samples per pixel on average, one luma and one chroma, each stored in two
    // bytes: 64 * 48 * 4 = 12288 bytes a frame, 98304 for the eight.
    EXPECT_EQ(yuv.size(), std::size_t(8) * 64 * 48 * 2 * 2);
    const std::string probe = run_ffprobe(cf);
    EXPECT_EQ(probe_value(probe, "codec_name"), "cfhd");

    // Both movies play at the sequence's FrameRate.
    const std::string prr = dir.file("out_raw.mov");
    cfg.output_format = OUTPUT_FORMAT_PRORES_RAW;
    ASSERT_EQ(run(folder, prr, cfg), DENOISE_OK);
    for (const std::string &p : {probe, run_ffprobe(prr)}) {
        EXPECT_EQ(probe_value(p, "r_frame_rate"), "24000/1001") << p;
        EXPECT_EQ(probe_value(p, "avg_frame_rate"), "24000/1001") << p;
    }
}

TEST_F(Accelerators, BrawSourceToBraw) {
    TempDir dir;
    const SceneClip clip = scene(Motion::Still, 6, 128, 64);
    const BrawFrameSpec layout = braw_layout(128, 64, 2, 2, 32);
    const std::string in = dir.file("clip.braw"), out = dir.file("out.braw");
    MovieSpec spec;
    spec.codec = "brhq";
    spec.width = 128;
    spec.height = 64;
    spec.sample_delta = 0;  // no rate: the output is written at 25 fps
    write_file(in, build_braw_clip(encode_braw_frames(layout, clip.noisy), spec));
    ASSERT_EQ(run(in, out, DenoiseCConfig{}), DENOISE_OK);
    int count = 0;
    const auto frames = read_all(out, &count);
    // The declared count and the frames that really decode are checked separately, since a clip
    // could announce six and yield fewer.
    EXPECT_EQ(count, 6);
    EXPECT_EQ(frames.size(), 6u);
    const std::string probe = run_ffprobe(out);
    EXPECT_EQ(probe_value(probe, "nb_frames"), "6");
    EXPECT_EQ(probe_value(probe, "r_frame_rate"), "25/1");
}

TEST_F(Accelerators, RgbSourceToProRes4444ExrAndCineForm) {
    TempDir dir;
    const std::string in = dir.file("rgb.mov");
    ASSERT_TRUE(ffmpeg_make_cineform(in, 64, 32, 6, 6));
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, in.c_str()), 0);
    // Makes sure the source takes the RGB path; a mosaic source would make the output checks below
    // test something else.
    EXPECT_EQ(src.is_rgb, 1);
    frame_source_close(&src);

    const std::string mov = dir.file("out.mov");
    ASSERT_EQ(run(in, mov, DenoiseCConfig{}), DENOISE_OK);
    // With -count_frames ffprobe decodes the stream and reports nb_read_frames, so frames that
    // cannot be decoded do not count; nb_frames would only repeat the container's figure.
    const std::string probe = run_child({tool_path_ffprobe(), "-v", "error", "-count_frames",
                                         "-show_streams", "-of", "default=noprint_wrappers=1", mov},
                                        30000)
                                  .output;
    EXPECT_EQ(probe_value(probe, "codec_name"), "prores");
    EXPECT_EQ(probe_value(probe, "profile"), "4444");
    EXPECT_EQ(probe_value(probe, "nb_read_frames"), "6");
    EXPECT_EQ(probe_value(probe, "color_primaries"), "smpte432");
    EXPECT_EQ(probe_value(probe, "color_transfer"), "linear");
    EXPECT_EQ(probe_value(probe, "color_space"), "bt2020nc");

    DenoiseCConfig cfg{};
    cfg.output_format = OUTPUT_FORMAT_EXR;
    const std::string exr = dir.file("exr");
    ASSERT_EQ(run(in, exr, cfg), DENOISE_OK);
    for (int i = 0; i < 6; ++i) {
        char name[32];
        // EXR frames are numbered from 0 with six digits, whatever the source; the name takes 17
        // characters and its terminator, well inside the buffer.
        std::snprintf(name, sizeof name, "/frame_%06d.exr", i);
        ChildResult r = run_child({"/usr/bin/exrheader", exr + name}, 30000);
        EXPECT_EQ(r.exit_status, 0) << name;
        EXPECT_NE(r.output.find("compression (type compression): none"), std::string::npos);
    }

    cfg.output_format = OUTPUT_FORMAT_CINEFORM;
    const std::string cf = dir.file("out_cf.mov");
    ASSERT_EQ(run(in, cf, cfg), DENOISE_OK);
    EXPECT_EQ(ffmpeg_decode_raw(cf, "yuv422p10le").size(), std::size_t(6) * 64 * 32 * 2 * 2);
}

TEST_F(Accelerators, RgbCancelLeavesAValidShorterProRes4444Movie) {
    TempDir dir;
    const std::string in = dir.file("rgb.mov"), out = dir.file("out.mov");
    ASSERT_TRUE(ffmpeg_make_cineform(in, 64, 32, 6, 8));
    EXPECT_EQ(run(in, out, DenoiseCConfig{}, 3), DENOISE_CANCELLED);
    const std::string kept = dir.file("out_incomplete.mov");
    const std::string probe =
        run_child({tool_path_ffprobe(), "-v", "error", "-count_frames", "-show_streams", "-of",
                   "default=noprint_wrappers=1", kept},
                  30000)
            .output;
    // Here stopping at callback number 3 leaves three frames, while the raw clips stopped at 10
    // keep nine: the two paths do not count alike.
    EXPECT_EQ(probe_value(probe, "nb_read_frames"), "3");
    EXPECT_EQ(folder_tree(dir.path()).size(), 2u);  // rgb.mov and the shorter movie, no temporary

    // The colour tags sit in the sample description's colr atom: P3 D65
    // primaries (12), linear transfer (8), BT.2020 matrix (9).
    const std::vector<std::uint8_t> bytes = read_file(kept);
    MemorySource src(bytes);
    QtAtom stsd;
    ASSERT_TRUE(qt_find_path(src,
                             {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"),
                              fourcc("stbl"), fourcc("stsd")},
                             &stsd));
    // The atom's payload opens with four bytes of version and flags and four of entry count; the
    // first sample description follows.
    const std::uint64_t entry = stsd.payload() + 8;
    QtAtom colr;
    // A video sample description has an 8-byte size and type and 78 bytes of fixed fields, so its
    // extension atoms begin 86 bytes in. Searching from an earlier offset would read those fields
    // as atom headers.
    ASSERT_TRUE(qt_find(src, entry + 86, stsd.end(), fourcc("colr"), &colr));
    // Four characters of type come first, then primaries, transfer and matrix as big-endian 16-bit
    // codes at offsets 4, 6 and 8. The pointer reaches into `bytes`, which has to outlive it.
    const std::uint8_t *c = bytes.data() + colr.payload();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c), 4), "nclc");
    EXPECT_EQ(be_load_u16(c + 4), 12);
    EXPECT_EQ(be_load_u16(c + 6), 8);
    EXPECT_EQ(be_load_u16(c + 8), 9);
}
