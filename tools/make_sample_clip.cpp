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

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_sample_clip <output.mov> [--frames N] [--size WxH]\n");
        return 2;
    }
    testkit::SceneParams p = testkit::sample_clip_params();
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--frames") == 0) {
            p.frames = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--size") == 0) {
            if (std::sscanf(argv[i + 1], "%dx%d", &p.width, &p.height) != 2) p.width = 0;
        }
    }
    if (p.frames < 1 || p.width < 16 || p.height < 16 || p.width % 16 || p.height % 2) {
        std::fprintf(stderr,
                     "make_sample_clip: frames >= 1, width a multiple of 16, even height\n");
        return 2;
    }
    MovWriter writer;
    if (mov_writer_open(&writer, argv[1], p.width, p.height, 24000.0 / 1001.0) != 0) return 1;
    ProresRawEncoder enc;
    if (prores_raw_encoder_init(&enc, p.width, p.height) != 0) return 1;
    std::vector<std::uint8_t> bytes(prores_raw_max_frame_size(p.width, p.height));
    std::vector<std::uint16_t> noisy;
    for (int t = 0; t < p.frames; ++t) {
        testkit::make_scene_frame(p, t, nullptr, &noisy);
        const std::int64_t size =
            prores_raw_encoder_encode(&enc, noisy.data(), bytes.data(), bytes.size());
        if (size < 1 ||
            mov_writer_write_frame(&writer, bytes.data(), static_cast<std::uint32_t>(size)) != 0) {
            mov_writer_close(&writer);
            return 1;
        }
    }
    prores_raw_encoder_free(&enc);
    if (mov_writer_close(&writer) != 0) return 1;
    std::fprintf(stderr, "make_sample_clip: wrote %d frames of %dx%d to %s\n", p.frames, p.width,
                 p.height, argv[1]);
    return 0;
}
