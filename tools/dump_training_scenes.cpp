// Writes synthetic Bayer clips with their clean frames for training the ML
// models (tools/train_ml_models.py reads them). Each clip is one file
// "clip_NNN.bin": five little-endian i32 (width, height, frames, 0, 0), one f32
// noise sigma as the denoise run would estimate it from the first noisy frame,
// then the clean frames and then the noisy frames, u16 little-endian.
//   dump_training_scenes <output folder> [--clips N] [--size WxH] [--frames N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/denoise/temporal_filter.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

bool write_clip(const std::string &path, const testkit::SceneClip &clip, float sigma) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::int32_t head[5] = {clip.width(), clip.height(), clip.frames(), 0, 0};
    bool ok = std::fwrite(head, sizeof head, 1, f) == 1 && std::fwrite(&sigma, 4, 1, f) == 1;
    for (const auto *set : {&clip.clean, &clip.noisy})
        for (const auto &frame : *set)
            ok = ok && std::fwrite(frame.data(), 2, frame.size(), f) == frame.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: dump_training_scenes <folder> [--clips N] [--size WxH] [--frames N]\n");
        return 2;
    }
    int clips = 24, width = 384, height = 256, frames = 12;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--size") == 0 &&
            std::sscanf(argv[i + 1], "%dx%d", &width, &height) != 2)
            width = 0;
    }
    if (clips < 1 || frames < 5 || width < 64 || height < 64 || width % 2 || height % 2) {
        std::fprintf(stderr, "dump_training_scenes: clips >= 1, frames >= 5, even sizes >= 64\n");
        return 2;
    }
    for (int k = 0; k < clips; ++k) {
        testkit::SceneParams p;
        p.width = width;
        p.height = height;
        p.frames = frames;
        // Seeds apart from the ones the tests and the quality harness use.
        p.seed = 1000 + static_cast<std::uint64_t>(k);
        p.motion = static_cast<testkit::Motion>(k % 3);
        // Noise from faint to heavy, spread over the clips.
        const float t = clips > 1 ? static_cast<float>(k) / static_cast<float>(clips - 1) : 0.5f;
        p.read_sigma = 200.0f + 1600.0f * t;
        p.shot_gain = 2.0f + 22.0f * t;
        p.pan_dx = 0.5f + static_cast<float>(k % 5) * 0.6f;
        p.pan_dy = static_cast<float>(k % 4) * 0.4f - 0.6f;
        p.object_dx = 1.0f + static_cast<float>(k % 4);
        p.object_dy = static_cast<float>(k % 3) - 1.0f;
        const testkit::SceneClip clip = testkit::make_scene(p);
        const float sigma = estimate_noise_sigma(clip.noisy[0].data(), width, height);
        char name[32];
        std::snprintf(name, sizeof name, "/clip_%03d.bin", k);
        if (!write_clip(argv[1] + std::string(name), clip, sigma)) {
            std::fprintf(stderr, "dump_training_scenes: cannot write %s%s\n", argv[1], name);
            return 1;
        }
        std::printf("%s%s sigma=%.1f\n", argv[1], name, sigma);
    }
    return 0;
}
