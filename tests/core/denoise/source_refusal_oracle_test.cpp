/*
 * Encodes a tiny synthetic movie per codec with ffmpeg, feeds it to format detection and then to a
 * whole denoise run, and checks the return code, the logged reason and the output path. The movies
 * live in a temporary directory, and one table row drives each round.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// Movies of delivery codecs, made by ffmpeg, are refused by their codec before
// any output exists: no stub movie is left behind.
TEST(SourceRefusal, MoviesWithoutRawVideoAreRefusedByCodec) {
    TempDir dir;
    const struct {
        const char *name;
        std::vector<std::string> codec;
        // The middle of the logged sentence: the first row expects "its video is H.264 ('avc1'),
        // not RAW video".
        const char *said;
    } cases[] = {
        {"h264.mov", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "H.264 ('avc1')"},
        {"hevc.mov",
         {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=none"},
         "HEVC ('hvc1')"},
        {"prores.mov", {"-c:v", "prores_ks", "-profile:v", "2"}, "ProRes 422 ('apcn')"},
        {"mjpeg.mov", {"-c:v", "mjpeg"}, "Motion JPEG ('jpeg')"},
    };
    for (const auto &c : cases) {
        const std::string movie = dir.file(c.name);
        std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                         "-nostdin",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=64x48:rate=24",
                                         "-frames:v",
                                         "3"};
        // ffmpeg applies options to the next file named, so the codec flags must come after the
        // input and before the movie path, which goes last.
        argv.insert(argv.end(), c.codec.begin(), c.codec.end());
        argv.push_back(movie);
        // A fatal assertion: without a finished movie the checks below would run on a bad input,
        // which can be refused for quite another reason.
        ASSERT_EQ(run_child(argv, 60000, 1 << 16, true).exit_status, 0) << c.name;

        EXPECT_EQ(detect_format(movie.c_str()), INPUT_FORMAT_UNKNOWN) << c.name;
        const std::string out = dir.file(std::string("out_") + c.name);
        DenoiseCConfig cfg{};
        LogCapture captured;
        EXPECT_EQ(denoise_file(movie.c_str(), out.c_str(), &cfg, nullptr, nullptr),
                  DENOISE_ERR_INPUT)
            << c.name;
        const std::string err = captured.take();
        EXPECT_NE(err.find(std::string("its video is ") + c.said + ", not RAW video"),
                  std::string::npos)
            << err;
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << c.name;
    }
}
