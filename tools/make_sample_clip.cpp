// Writes a short, noisy synthetic ProRes RAW clip, so the program can be seen
// working without a camera file.
//   make_sample_clip <output.mov> [--frames N] [--size WxH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

// Turns the command line into scene parameters, then renders, encodes and writes one frame at a
// time, so a single pixel buffer and a single byte buffer serve the whole clip. The writer is
// opened and the encoder set up with the same width and height before the first frame. Exit status
// 2 means a rejected command line, 1 a failure while producing the clip.
constexpr const char *kUsage =
    "usage: make_sample_clip <output.mov> [--frames N] [--size WxH]\n"
    "Writes a noisy synthetic ProRes RAW clip (default 1920x1080, 48 frames).\n";

int usageError(const char *what, const char *arg) {
    std::fprintf(stderr, "make_sample_clip: %s%s\n%s", what, arg, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    testkit::SceneParams p = testkit::sample_clip_params();
    const char *output = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // The value is consumed with its option, so "--frames -5" reaches the range check instead
        // of being reported as an unknown option.
        const bool frames = std::strcmp(a, "--frames") == 0, size = std::strcmp(a, "--size") == 0;
        if (frames || size) {
            if (i + 1 >= argc) return usageError("missing value after ", a);
            const char *v = argv[++i];
            // Unreadable values become 0 here, by atoi or by hand, so the range check below
            // rejects them; "--size 1920" fills only one field and ends up as width 0.
            if (frames)
                p.frames = std::atoi(v);
            else if (std::sscanf(v, "%dx%d", &p.width, &p.height) != 2)
                p.width = 0;
        } else if (a[0] == '-') {
            // An option we do not know is never taken for the file to write.
            return usageError("unknown option ", a);
        } else if (output) {
            return usageError("more than one output: ", a);
        } else {
            output = a;
        }
    }
    if (!output) return usageError("no output file given", "");
    // A width of 1000 fails, since 1000 % 16 is 8.
    if (p.frames < 1 || p.width < 16 || p.height < 16 || p.width % 16 || p.height % 2) {
        std::fprintf(stderr,
                     "make_sample_clip: frames >= 1, width a multiple of 16, even height\n");
        return 2;
    }
    MovWriter writer;
    // 24000/1001 is about 23.976 frames per second, so 48 frames last roughly two seconds.
    if (mov_writer_open(&writer, output, p.width, p.height, 24000.0 / 1001.0) != 0) return 1;
    ProresRawEncoder enc;
    if (prores_raw_encoder_init(&enc, p.width, p.height) != 0) return 1;
    std::vector<std::uint8_t> bytes(prores_raw_max_frame_size(p.width, p.height));
    std::vector<std::uint16_t> noisy;
    for (int t = 0; t < p.frames; ++t) {
        testkit::make_scene_frame(p, t, nullptr, &noisy);
        const std::int64_t size =
            prores_raw_encoder_encode(&enc, noisy.data(), bytes.data(), bytes.size());
        // Tested before the unsigned cast, which would turn -1 into 4294967295.
        if (size < 1 ||
            mov_writer_write_frame(&writer, bytes.data(), static_cast<std::uint32_t>(size)) != 0) {
            mov_writer_close(&writer);
            return 1;
        }
    }
    prores_raw_encoder_free(&enc);
    if (mov_writer_close(&writer) != 0) return 1;
    std::fprintf(stderr, "make_sample_clip: wrote %d frames of %dx%d to %s\n", p.frames, p.width,
                 p.height, output);
    return 0;
}
